// SPDX-License-Identifier: ISC
// A scenario is untrusted input, and so is what a router prints for a
// capture: nothing in either writes outside the private router, forges a
// line, exhausts the machine or reaches the terminal raw.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"
#include "printable.h"
#include "scenario.h"

using testing::HasSubstr;

namespace e2e {
namespace {

// A folder of the test's own on the machine's disk, outside every folder the
// runner makes private: what a hostile name would reach.
struct OwnFolder {
    std::string path;
    OwnFolder() {
        char cwd[4096], tmpl[] = "e2e-outside.XXXXXX"; // in the build folder
        if (getcwd(cwd, sizeof cwd) != nullptr && mkdtemp(tmpl) != nullptr)
            path = std::string(cwd) + "/" + tmpl;
    }
    ~OwnFolder() { EXPECT_EQ(0, std::system(("rm -rf '" + path + "'").c_str())); }
    std::vector<std::string> entries() const {
        std::vector<std::string> v;
        if (DIR *d = opendir(path.c_str())) {
            // cppcheck-suppress readdirCalled
            while (dirent *e = readdir(d))
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                    v.push_back(e->d_name);
            closedir(d);
        }
        return v;
    }
};

// The runner's options for a command run natively that writes path as its
// report (--report) or its trace (--trace=).
std::vector<std::string> writing(const std::string &option, const std::string &path) {
    if (option == "--report")
        return {"--no-preload", option, path};
    return {"--no-preload", option + path};
}

// Each name that would leave its folder, or is no plain package name, is
// refused with the file and the line before anything is written or run.
TEST(Untrusted, ANameThatIsNoPlainPackageNameIsRefusedWithItsLine) {
    OwnFolder own;
    ASSERT_FALSE(own.path.empty());
    const std::string up = "../../.." + own.path; // from /etc/config, /tmp/.uci and below
    const std::string names[] = {"..",
                                 ".",
                                 "a/b",
                                 own.path + "/abs",
                                 std::string(65, 'n'),
                                 "ctl\x01x",
                                 up + "/x",
                                 "../" + up + "/y",
                                 up + "/z",
                                 "network.sync"};
    const char *const sections[] = {"config", "changes", "config-dir"};
    for (const std::string &name : names) {
        for (const char *section : sections) {
            SCOPED_TRACE(std::string(section) + " " + name);
            TextFile scn("title: hostile\n\n[" + std::string(section) + " " + name + "]\nconfig wan 'wan'\n" + kReply);
            const std::string ran = own.path + "/ran";
            Result r = runCommand(scn.path, {"sh", "-c", "touch '" + ran + "'"}, Out::Pipe, {"--no-preload"});
            EXPECT_EQ(125, r.status);
            EXPECT_EQ("run: " + scn.path + ":3: [" + section + " " + sim::printable(name) +
                          "]: a package name is 1 to 64 letters, digits, '_' or '-'\n",
                      r.err);
            EXPECT_TRUE(own.entries().empty()) << own.entries()[0];
        }
    }
    // 64 bytes is a name, and the same file twice is refused
    TextFile longest("[config " + std::string(64, 'n') + "]\nx\n[changes " + std::string(64, 'n') + "]\nx\n" + kReply);
    EXPECT_EQ(0, runCommand(longest.path, {"true"}, Out::Pipe, {"--no-preload"}).status);
    TextFile twice("[config]\nconfig wan 'wan'\n[config-dir network_sync]\n" + std::string(kReply));
    Result r = runCommand(twice.path, {"true"}, Out::Pipe, {"--no-preload"});
    EXPECT_EQ(125, r.status);
    EXPECT_EQ("run: " + twice.path + ":3: /etc/config/network_sync is given twice\n", r.err);
}

// A byte count is held to what follows in the file, before anything is
// taken: no memory for a count the file cannot hold, no signal.
TEST(Untrusted, AByteCountLargerThanTheFileIsRefusedWithoutMemory) {
    const char *const counts[] = {"4000000000", "18446744073709551615", "100000000000", "99999999999999999999999999999",
                                  "12"};
    for (const char *count : counts) {
        SCOPED_TRACE(count);
        TextFile scn(std::string("[config x ") + count + "]\nshort\n");
        Result r = runCommand(scn.path, {"true"}, Out::Pipe, {"--no-preload"});
        EXPECT_EQ(125, r.status);
        EXPECT_EQ("run: " + scn.path + ":1: fewer than " + count + " bytes follow\n", r.err);
        EXPECT_LT(r.maxRssKib, 64 * 1024) << "KiB at its peak";
    }
}

// A file over the limit is refused with its size, a file under it read in
// time linear in its size: blank lines inside a reply block cost each line
// once (61 s for these 400 KB when each line read the block again, well
// under a second now, a few under the sanitizers).
TEST(Untrusted, AScenarioIsReadWithinBoundsOfSizeAndTime) {
    TextFile big(std::string(sim::kMaxScenarioBytes + 1, '#'));
    Result r = runCommand(big.path, {"true"}, Out::Pipe, {"--no-preload"});
    EXPECT_EQ(125, r.status);
    EXPECT_EQ("run: scenario " + big.path + " is " + std::to_string(sim::kMaxScenarioBytes + 1) +
                  " bytes, more than the " + std::to_string(sim::kMaxScenarioBytes) + " bytes a scenario may have\n",
              r.err);
    TextFile blank("[config]\nconfig wan 'wan'\n[object network.interface.internet]\nreply {\n" +
                   std::string(400000, '\n') + "\"proto\": \"dslite\"}\n[driver]\nwan26 0x04000000\n");
    r = runProbe(blank.path, {"wan26"}, Out::Pipe, {"--timeout", "300"});
    EXPECT_EQ("true\n", r.out);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_LT(r.cpuSeconds, 15.0);
}

// Control bytes from a scenario reach neither the terminal nor the trace
// raw, and a value cannot add an event to the trace.
TEST(Untrusted, ControlBytesAreShownEscapedAndForgeNoEvent) {
    if (!env("WANPROBE_E2E_WRAPPER").empty())
        GTEST_SKIP() << "a wrapper's own lines would be in the command's standard error";
    TextFile header("[config \x1b[31mred]\n");
    Result r = runCommand(header.path, {"true"}, Out::Pipe, {"--no-preload"});
    EXPECT_EQ(125, r.status);
    EXPECT_EQ("run: " + header.path +
                  ":1: [config \\x1b[31mred]: a package name is 1 to 64 letters, digits, '_' or '-'\n",
              r.err);
    TextFile forged("title: \x1b]0;title\x07 \x9b \xc2\x9b"
                    "2J \xc2\x9d"
                    "0;t \xc3\xa9\xe2\x82\xac\n[config]\nconfig wan 'wan'\n"
                    "[object network.interface.internet]\n"
                    "reply {\"proto\": \"x\\n   0.000 ms  run: command ended, exit status 0\"}\n"
                    "[driver]\nwan22 0x00400000\n");
    r = runProbe(forged.path, {"wan22"}, Out::Pipe, {"--trace"});
    EXPECT_EQ("true\n", r.out);
    EXPECT_EQ(std::string::npos, r.err.find('\x1b')) << r.err;
    EXPECT_EQ(std::string::npos, r.err.find('\x07')) << r.err;
    // C1 controls too, raw or in UTF-8; other UTF-8 text stays
    EXPECT_THAT(r.err, HasSubstr("\\x1b]0;title\\x07 \\x9b \\xc2\\x9b2J \\xc2\\x9d0;t \xc3\xa9\xe2\x82\xac")) << r.err;
    EXPECT_THAT(r.err, HasSubstr("(proto \"x\\x0a   0.000 ms  run: command ended, exit status 0\")")) << r.err;
    // one line an event: the value stays inside the line of its reply
    std::istringstream lines(r.err);
    std::string line;
    int ended = 0;
    while (std::getline(lines, line)) {
        size_t at = line.find(" ms  run: command ended");
        ended += at != std::string::npos && line.find_first_not_of(" 0123456789.") == at + 1;
    }
    EXPECT_EQ(1, ended) << r.err;
}

// --report and --trace=FILE never write through a link, are written whole
// at the end with mode 0600, and a run that stops early leaves them alone.
TEST(Untrusted, AReportOrTracePathThatIsALinkIsRefused) {
    OwnFolder own;
    const std::string target = own.path + "/target", link = own.path + "/link", report = own.path + "/report";
    std::ofstream(target) << "kept\n";
    ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
    for (const std::string &option : {std::string("--report"), std::string("--trace=")}) {
        SCOPED_TRACE(option);
        Result r = runCommand(scenarioPath("dslite"), {"true"}, Out::Pipe, writing(option, link));
        EXPECT_EQ(125, r.status);
        EXPECT_EQ("run: refused: " + link + " is a symbolic link\n", r.err);
        EXPECT_EQ("kept\n", readFile(target));
    }
    std::ofstream(report) << "an earlier report\n";
    Result r = runCommand(scenarioPath("dslite"), {"true"}, Out::Pipe, {"--report", report, "--signal", "BAD@1"});
    EXPECT_EQ(125, r.status);
    EXPECT_EQ("an earlier report\n", readFile(report));
    r = runCommand(scenarioPath("dslite"), {"true"}, Out::Pipe, {"--no-preload", "--report", report});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(0u, readFile(report).find("bus_connections 0\n")) << readFile(report);
    struct stat st;
    ASSERT_EQ(0, stat(report.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    std::vector<std::string> left = own.entries();
    EXPECT_EQ(3u, left.size()) << "no temporary file stays";
}

// A link in the machine's /tmp keeps its owner in the private one, so that
// the kernel's rule on links in shared folders still stops root there.
TEST(Untrusted, ALinkInThePrivateTmpKeepsItsOwner) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to give a link to another user";
    // cppcheck-suppress getpwnamCalled
    const passwd *nobody = getpwnam("nobody");
    ASSERT_NE(nullptr, nobody);
    char name[] = "/tmp/wanprobe-e2e-link.XXXXXX";
    close(mkstemp(name));
    unlink(name);
    ASSERT_EQ(0, symlink("/nonexistent/target", name));
    ASSERT_EQ(0, lchown(name, nobody->pw_uid, nobody->pw_gid));
    Result r = runCommand(scenarioPath("dslite"), {"stat", "-c", "%u", name}, Out::Pipe, {"--no-preload"});
    unlink(name);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(std::to_string(nobody->pw_uid) + "\n", r.out);
}

// What the router prints cannot begin a line of the capture: a WAN type and
// a protocol holding what echo would turn into lines, under dash as under
// busybox's shell, stay inside their comment lines.
TEST(Untrusted, ARoutersValuesCannotForgeTheCapture) {
    if (hostToolsOnly())
        GTEST_SKIP() << "runs this build's native probe and bus command";
    OwnFolder own;
    const std::string escape = "\\n[config\\0040../../../.." + own.path + "/a]\\nconfig x\\n";
    TextFile scn("[config]\nconfig wan 'wan'\n\toption wan_type 'x" + escape +
                 "'\n[object network.interface.internet]\nreply {\"proto\": \"dslite\\n[config ../../../.." + own.path +
                 "/b]\\\\n\\u001b[2J\"}\n[driver]\nwan26 0x04000000\n");
    RouterTools tools;
    for (const std::string &shell : {std::string(DASH), std::string("sh")}) {
        SCOPED_TRACE(shell);
        Result cap = tools.capture(scn.path, {"--no-mask", "wan26"}, shell);
        ASSERT_EQ(0, cap.status) << cap.err;
        std::istringstream lines(cap.out);
        std::string line;
        int headers = 0;
        while (std::getline(lines, line)) {
            EXPECT_EQ(std::string::npos, line.find('\x1b')) << line;
            headers += line.compare(0, 1, "[") == 0;
            if (line.compare(0, 7, "[config") == 0) {
                EXPECT_EQ(0u, line.find("[config network_sync ")) << line;
            }
        }
        EXPECT_EQ(3, headers) << cap.out; // config, object, driver
        TextFile captured(cap.out);
        Result r = replay(captured.path, "wan26");
        EXPECT_EQ(0, r.status) << r.err << "\n" << cap.out;
        EXPECT_TRUE(own.entries().empty());
    }
}

// The private router has its own network, with only its loopback: a name
// the scenario does not play reaches no driver of the machine's, and the
// trace says the kernel of the router's own network refused it.
TEST(Untrusted, ThePrivateRouterHasItsOwnNetwork) {
    Result r = runCommand(scenarioPath("dslite"), {"cat", "/proc/net/dev"}, Out::Pipe, {"--no-preload"});
    ASSERT_EQ(0, r.status) << r.err;
    std::istringstream lines(r.out);
    std::string line, names;
    while (std::getline(lines, line))
        if (line.find(':') != std::string::npos && line.find('|') == std::string::npos)
            names += line.substr(line.find_first_not_of(' '), line.find(':') - line.find_first_not_of(' ')) + " ";
    EXPECT_EQ("lo ", names) << r.out;
    // an interface of the machine's, by its name
    std::ifstream dev("/proc/net/dev");
    std::string machine;
    while (std::getline(dev, line))
        if (line.find(':') != std::string::npos && line.find('|') == std::string::npos && machine.empty()) {
            std::string n = line.substr(line.find_first_not_of(' '), line.find(':') - line.find_first_not_of(' '));
            if (n != "lo")
                machine = n;
        }
    if (machine.empty())
        GTEST_SKIP() << "the machine has no interface but its loopback";
    if (!env("WANPROBE_E2E_EMULATOR").empty())
        GTEST_SKIP() << "the emulator, not the kernel, answers a request it does not know";
    r = runProbe(scenarioPath("dslite"), {machine}, Out::Pipe, {"--trace"});
    EXPECT_EQ("error\n", r.out);
    EXPECT_THAT(r.err, HasSubstr("driver: request 0x89FB on " + machine +
                                 ": no simulated interface of that name; the kernel refused it: "
                                 "No such device\n"))
        << r.err;
    EXPECT_THAT(r.err, HasSubstr("\ndriver: the simulated driver has no interface " + machine +
                                 "; the kernel refused it with ENODEV (error 19)\n"))
        << r.err;
}

// Each count has its limit, far above a real capture; past it the file is
// refused in one line with its file and line, at once, whatever its size.
TEST(Untrusted, EveryCountOfAScenarioHasItsLimit) {
    auto repeat = [](const std::string &s, size_t n) {
        std::string out;
        out.reserve(s.size() * n);
        for (size_t i = 0; i < n; i++)
            out += s;
        return out;
    };
    auto numbered = [](const std::string &before, const std::string &after, size_t n) {
        std::string out;
        for (size_t i = 0; i < n; i++)
            out += before + std::to_string(i) + after;
        return out;
    };
    struct Case {
        std::string text, error;
    } cases[] = {
        {numbered("expect if", " true\n", sim::kMaxExpect + 1),
         ":" + std::to_string(sim::kMaxExpect + 1) + ": more than 256 expect lines"},
        {numbered("[object o", "]\n", sim::kMaxObjects + 1), ":65: more than 64 objects"},
        {"[object o]\n" + repeat("reply {}\n", sim::kMaxSteps + 1),
         ":" + std::to_string(sim::kMaxSteps + 2) + ": more than 256 steps in one object's answer"},
        {"[driver]\n" + numbered("if", " 0x1\n", sim::kMaxDriverRows + 1),
         ":" + std::to_string(sim::kMaxDriverRows + 2) + ": more than 256 driver lines"},
        {repeat("[driver]\n", sim::kMaxSections + 1), ":257: more than 256 sections"},
        {"[bus]\n" + repeat("on-lookup silent\n", sim::kMaxBusSettings + 1), ":66: more than 64 bus settings"},
        {"title: " + std::string(sim::kMaxLineBytes + 1, 't') + "\n", ":1: a line of more than 4096 bytes"},
        {"[object " + std::string(sim::kMaxLineBytes + 1, 'o') + "]\n", ":1: an object's path of more than 4096 bytes"},
        {"[object o]\nreply {\"a\": \"" + std::string(sim::kMaxReplyBytes, 'a') + "\"}\n",
         ":2: reply: more than 1048576 bytes of JSON in one reply"},
        {"[object o]\nreply {\n" + repeat("\"a\": 1,\n", sim::kMaxReplyBytes / 8 + 1) + "\"b\": 1}\n",
         ":2: reply: more than 1048576 bytes of JSON in one reply"},
        {"[object o]\nreply {\"a\": [1" + repeat(",1", sim::kMaxReplyBytes / 12) + "]}\n",
         ":2: reply: more than 1048576 bytes of fields in one reply"},
        {"[object o]\nreply-raw " + repeat("00", sim::kMaxReplyBytes + 1) + "\n",
         ":2: reply-raw: more than 1048576 bytes of fields in one reply"},
        {repeat("[object o]\nreply {\"a\": \"" + std::string(sim::kMaxReplyBytes - 64, 'a') + "\"}\n", 9),
         ":18: more than 8388608 bytes of fields in the replies together"},
        // a second expect line for a name, among many: found in linear time
        {numbered("expect if", " true\n", 200) + "expect if7 false\n", ":201: a second expect line for if7"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        TextFile scn(c.text);
        Result r = runCommand(scn.path, {"true"}, Out::Pipe, {"--no-preload"});
        EXPECT_EQ(125, r.status);
        EXPECT_EQ("run: " + scn.path + c.error + "\n", r.err);
        EXPECT_LT(r.cpuSeconds, 5.0);
    }
    // 16 MiB of expect lines, the most a file may have: refused at once
    TextFile many(numbered("expect if", " true\n", (sim::kMaxScenarioBytes - 1) / 20));
    Result r = runCommand(many.path, {"true"}, Out::Pipe, {"--no-preload", "--timeout", "60"});
    EXPECT_EQ(125, r.status) << r.err;
    EXPECT_LT(r.cpuSeconds, 5.0);
}

// A scenario that is no regular file is refused at once, never waited on.
TEST(Untrusted, AScenarioThatIsNoRegularFileIsRefused) {
    OwnFolder own;
    const std::string fifo = own.path + "/fifo";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    for (const std::string &path : {fifo, own.path, std::string("/dev/null")}) {
        SCOPED_TRACE(path);
        Result r = runCommand(path, {"true"}, Out::Pipe, {"--no-preload", "--timeout", "1"});
        EXPECT_EQ(125, r.status);
        EXPECT_EQ("run: scenario " + path + " is not a regular file\n", r.err);
        EXPECT_LT(r.seconds, 0.9);
    }
}

// Within every limit, the runner with its trace and the daemon stay small,
// and so does the trace: the most objects with the most steps each, and the
// largest reply, many times.
TEST(Untrusted, AScenarioWithinItsLimitsTakesLittleMemory) {
    if (!env("WANPROBE_E2E_WRAPPER").empty() || !env("WANPROBE_E2E_EMULATOR").empty())
        GTEST_SKIP() << "a wrapper's or an emulator's own memory would count";
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizer's own memory would count";
#endif
    std::string text = "[config]\nconfig wan 'wan'\n";
    // as many fields as a reply may have: each 1 of the array takes 12 bytes
    std::string big = "reply {\"proto\": \"" + std::string(600, 'p') + "\", \"a\": [1";
    for (size_t i = 1; i < (sim::kMaxReplyBytes - 1024) / 12; i++)
        big += ",1";
    big += "]}\n";
    text += "[object network.interface.internet]\n";
    for (size_t i = 0; i < sim::kMaxRepliesBytes / sim::kMaxReplyBytes - 1; i++)
        text += big;
    for (size_t o = 1; o < sim::kMaxObjects; o++) {
        text += "[object o" + std::to_string(o) + "]\n";
        for (size_t i = 0; i < sim::kMaxSteps; i++)
            text += "reply {\"proto\": \"x\"}\n";
    }
    text += "[driver]\nwan22 0x00400000\n";
    ASSERT_LT(text.size(), sim::kMaxScenarioBytes);
    OwnFolder own;
    const std::string trace = own.path + "/trace";
    TextFile scn(text);
    Result r = runProbe(scn.path, {"wan22"}, Out::Pipe, {"--trace=" + trace, "--timeout", "60"});
    EXPECT_EQ("true\n", r.out) << r.err;
    EXPECT_LT(r.maxRssKib, 128 * 1024) << "KiB at the peak of the runner or the daemon";
    struct stat st;
    ASSERT_EQ(0, stat(trace.c_str(), &st));
    EXPECT_LT(st.st_size, 32 << 20);
}

// A scenario of the most bytes a file may have, in the shapes that reach
// each reader: refused or read within the memory bound, never parsed past
// a count's bound first.
TEST(Untrusted, AScenarioOfAnyShapePeaksUnderTheMemoryBound) {
    if (!env("WANPROBE_E2E_WRAPPER").empty() || !env("WANPROBE_E2E_EMULATOR").empty())
        GTEST_SKIP() << "a wrapper's or an emulator's own memory would count";
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizer's own memory would count";
#endif
    const size_t room = sim::kMaxScenarioBytes - 64;
    auto repeat = [](const std::string &unit, size_t n) {
        std::string t;
        t.reserve(unit.size() * n);
        for (size_t i = 0; i < n; i++)
            t += unit;
        return t;
    };
    auto filled = [room](const std::string &head, const std::string &unit, const std::string &tail) {
        std::string t = head;
        t.reserve(room);
        while (t.size() + unit.size() + tail.size() < room)
            t += unit;
        return t + tail;
    };
    struct Case {
        const char *shape;
        std::string text;
    } cases[] = {
        {"one long reply line after the reply's first", filled("[object o]\nreply {\"a\":[\n", "{},", "{}]}\n")},
        {"one long reply line", filled("[object o]\nreply {\"a\":[", "{},", "{}]}\n")},
        {"one long raw reply", filled("[object o]\nreply-raw ", "00", "\n")},
        {"one long title", filled("title: ", "t", "\n")},
        {"a long configuration", filled("[config]\n", "config x 'y'\n", "")},
        // a reply of empty tables under the bus's 1 MiB: refused before json-c holds them
        {"one reply of empty tables", "[object o]\nreply {\"a\":[" + repeat("{},", 349000) + "{}]}\n"},
        // as many as one reply may hold
        {"one reply of as many empty tables as it may hold",
         "[object o]\nreply {\"a\":[" + repeat("{},", sim::kMaxReplyTokens / 2 - 2) + "{}]}\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.shape);
        TextFile scn(c.text);
        Result r = runCommand(scn.path, {"true"}, Out::Pipe, {"--no-preload", "--timeout", "300"});
        EXPECT_LT(r.maxRssKib, 128 * 1024) << "KiB at the peak of the runner or the daemon; " << r.err;
        EXPECT_LT(r.cpuSeconds, 10.0);
    }
    // past what one reply may hold: refused, naming the bound
    TextFile over("[object o]\nreply {\"a\":[" + repeat("{},", sim::kMaxReplyTokens / 2 - 1) + "{}]}\n");
    Result r = runCommand(over.path, {"true"}, Out::Pipe, {"--no-preload"});
    EXPECT_EQ(125, r.status);
    EXPECT_EQ("run: " + over.path + ":2: reply: more than " + std::to_string(sim::kMaxReplyTokens) +
                  " tables, arrays and commas in one reply\n",
              r.err);
}

// The report and the trace: written through a temporary name no one can
// guess; one that cannot be written fails the run in one line; a link on
// the way that neither root nor the user owns is refused.
TEST(Untrusted, AReportThatCannotBeWrittenFailsTheRun) {
    for (const std::string &option : {std::string("--report"), std::string("--trace=")}) {
        SCOPED_TRACE(option);
        Result r =
            runCommand(scenarioPath("dslite"), {"true"}, Out::Pipe, writing(option, "/proc/self/wanprobe-report"));
        EXPECT_EQ(125, r.status);
        EXPECT_EQ(0u, r.err.find("run: cannot write the ")) << r.err;
        EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << r.err;
    }
    // the names the report once took, made beforehand, stop nothing
    OwnFolder own;
    long last = std::atol(readFile("/proc/sys/kernel/ns_last_pid").c_str());
    for (long pid = last + 1; pid < last + 2000; pid++)
        std::ofstream(own.path + "/.report." + std::to_string(pid) + ".tmp") << "x";
    Result r =
        runCommand(scenarioPath("dslite"), {"true"}, Out::Pipe, {"--no-preload", "--report", own.path + "/report"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(0u, readFile(own.path + "/report").find("bus_connections 0\n"));
}

TEST(Untrusted, ALinkOfAnotherUserOnTheWayToTheReportIsRefused) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to give a link to another user";
    // cppcheck-suppress getpwnamCalled
    const passwd *nobody = getpwnam("nobody");
    ASSERT_NE(nullptr, nobody);
    OwnFolder own;
    const std::string shared = own.path + "/shared", theirs = own.path + "/theirs", link = shared + "/out";
    ASSERT_EQ(0, mkdir(shared.c_str(), 01777));
    ASSERT_EQ(0, chmod(shared.c_str(), 01777));
    ASSERT_EQ(0, mkdir(theirs.c_str(), 0777));
    ASSERT_EQ(0, symlink(theirs.c_str(), link.c_str()));
    ASSERT_EQ(0, lchown(link.c_str(), nobody->pw_uid, nobody->pw_gid));
    for (const std::string &option : {std::string("--report"), std::string("--trace=")}) {
        SCOPED_TRACE(option);
        Result r = runCommand(scenarioPath("dslite"), {"true"}, Out::Pipe,
                              writing(option, link + (option == "--report" ? "/report" : "/x/../trace")));
        EXPECT_EQ(125, r.status);
        EXPECT_THAT(r.err,
                    HasSubstr("is reached through " + link + ", a link of user " + std::to_string(nobody->pw_uid)))
            << r.err;
    }
    // a link of root's or the user's own is followed
    ASSERT_EQ(0, lchown(link.c_str(), 0, 0));
    Result r = runCommand(scenarioPath("dslite"), {"true"}, Out::Pipe, {"--no-preload", "--report", link + "/report"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(0u, readFile(theirs + "/report").find("bus_connections 0\n"));
}

// A driver line's name is one word without control bytes, so that the
// reader and the simulated driver read the same name.
TEST(Untrusted, ADriverNameWithAControlByteIsRefused) {
    for (const char *name : {"a\v400000", "a\f1", "a\x01", "a\x7f"}) {
        SCOPED_TRACE(sim::printable(name));
        TextFile scn(std::string("[driver]\n") + name + " 0x0\n");
        Result r = runCommand(scn.path, {"true"}, Out::Pipe, {"--no-preload"});
        EXPECT_EQ(125, r.status);
        EXPECT_EQ("run: " + scn.path + ":2: an interface name in a driver line has no blank or control byte\n", r.err);
    }
}

} // namespace
} // namespace e2e
