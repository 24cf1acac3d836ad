// SPDX-License-Identifier: ISC
// Configuration files too large or too binary to keep as scenarios.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"

namespace e2e {
namespace {

const char kObjects[] = "[object network.interface.internet]\nreply {\"proto\": \"pppoe\"}\n"
                        "[object network.interface.wan]\nreply {\"proto\": \"dslite\"}\n";

// Ten MiB in a few thousand sections: a router finds sections by walking a
// list, so the size is in long values.
TEST(ConfigFiles, TenMebibytesWithTheOptionAtTheEnd) {
    std::string text;
    text.reserve(11 << 20);
    for (int i = 0; text.size() < (10u << 20); i++)
        text += "config host 'h" + std::to_string(i) + "'\n\toption note '" + std::string(4000, 'n') + "'\n";
    text += "config wan 'wan'\n\toption wan_type 'pptp'\n";
    GeneratedScenario s(text, kObjects);
    Result r = runProbe(s.path, {"wan26"});
    EXPECT_EQ("true\n", r.out); // pptp: the wan object
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
}

TEST(ConfigFiles, BinaryAndNulBytes) {
    std::string binary("config wan 'wan'\n\toption wan_type 'pptp'\n\x01\x02\xfe\xff\0\0config\n", 48);
    GeneratedScenario bad(binary, kObjects);
    Result r = runProbe(bad.path, {"wan26"});
    EXPECT_EQ("error\n", r.out);
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("lookup ptr: Parse error (invalid command) at line 3, byte 0\n", r.err);

    // a NUL does not end its line: the line is read in pieces, the rest of
    // the piece after the NUL is lost and the next piece goes on from it,
    // here into an unterminated quote
    std::string nul("config wan 'wan'\n\toption wan_type 'pptp'\0 garbage 'x\n", 53);
    GeneratedScenario cut(nul, kObjects);
    r = runProbe(cut.path, {"wan26"});
    EXPECT_EQ("error\n", r.out);
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("lookup ptr: Parse error (EOF with unterminated ') at line 2, byte 28\n", r.err);
}

// The router's libuci doubles its line buffer for each line that holds a
// NUL byte: forty such comment lines, after the option, ask for 4 PiB. Where
// memory is short, as on a router, the library says so; where the machine
// lends it, the library grows until the probe's own bound. Either way the
// file cannot be read, and the runner's trace, reading it within 256 MiB,
// says so without waiting.
TEST(ConfigFiles, LinesWithNulBytesOutgrowTheLibrarysBuffer) {
    std::string text = "config wan 'wan'\n\toption wan_type 'pptp'\n";
    for (int i = 0; i < 40; i++)
        text += std::string("#\0x\n", 4);
    GeneratedScenario s(text, kObjects);
#ifdef __SANITIZE_ADDRESS__
    // the sanitizer's allocator stops the runner's bounded reading itself
    const bool traced = false;
#else
    const bool traced = true;
#endif
    Result r = runProbe(s.path, {"wan26"}, Out::Pipe,
                        traced ? std::vector<std::string>{"--trace"} : std::vector<std::string>{});
    EXPECT_EQ("error\n", r.out);
    EXPECT_EQ(255, r.status);
    if (traced) {
        EXPECT_THAT(r.err, ::testing::HasSubstr("WAN type: the configuration cannot be read: uci: Out of memory\n"));
        EXPECT_THAT(r.err, ::testing::AnyOf(::testing::HasSubstr("lookup ptr: Out of memory\n"),
                                            ::testing::HasSubstr("the probe's own 10 s bound ended the run")));
    }
}

TEST(ConfigFiles, VeryLongLinesAndValues) {
    std::string text = "# " + std::string(1 << 20, '#') + "\nconfig wan 'wan'\n\toption wan_type '" +
                       std::string(1 << 20, 'v') + "'\n";
    GeneratedScenario s(text, kObjects);
    Result r = runProbe(s.path, {"wan22"});
    EXPECT_EQ("true\n", r.out); // not pptp or l2tp: the internet object
    EXPECT_EQ(0, r.status);
}

} // namespace
} // namespace e2e
