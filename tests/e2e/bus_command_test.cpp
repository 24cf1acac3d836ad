// SPDX-License-Identifier: ISC
// The router's bus command, as the capture uses it.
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

// The bus command prints a reply, and its failures, as the router's ubus
// was recorded doing.
TEST(Captured, TheBusCommandPrintsAsTheRoutersUbus) {
    // Skipped when the environment names a probe: the test runs the ubus from UBUS_CMD_DIR and no
    // probe at all.
    if (!env("WANPROBE_E2E_PROBE").empty())
        GTEST_SKIP() << "a host tool";
    // One object for each way a call can end: internet replies, wan lacks the method, slow stays
    // silent. The reply gathers values that are easy to print wrongly: 5000000000 does not fit 32
    // bits, the name reads a"b\c, a tab, then d once unescaped, and there are an empty array, an
    // empty table and a list of mixed types.
    GeneratedScenario s(
        "config wan 'wan'\n",
        "[object network.interface.internet]\n"
        "reply {\"up\": true, \"pending\": false, \"uptime\": 5000000000, \"metric\": 0, \"neg\": -3, "
        "\"ratio\": 0.5, \"name\": \"a\\\"b\\\\c\\td\", \"uni\": \"\xc3\xa9\", \"ipv4-address\": "
        "[{\"address\": \"192.0.2.1\", \"mask\": 24}], \"route\": [], \"data\": {}, \"list\": [1, \"x\", true]}\n"
        "[object network.interface.wan]\nno-method\n[object network.interface.slow]\nsilent\n");
    const std::string ubus = std::string(UBUS_CMD_DIR) + "/ubus";
    Result r = runCommand(s.path, {ubus, "call", "network.interface.internet", "status"});
    EXPECT_EQ(0, r.status);
    // The comparison is byte for byte, so spacing, member order and escapes must match the
    // recording too.
    std::string recordedOut = readFile(WANPROBE_DATA_DIR "/ubus-call-output.txt");
    recordedOut.erase(0, recordedOut.find('\n') + 1); // the line saying where it comes from
    EXPECT_EQ(recordedOut, r.out);
    // An object that is not found ends in 4 with a bare message; the other failures echo the
    // object, the method and any message given. The slow case passes -t 1 to keep its wait short.
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *err;
    } cases[] = {
        {{"list", "network.interface.wan"}, 0, ""},
        {{"list", "network.interface.nosuch"}, 4, "Command failed: Not found\n"},
        {{"call", "network.interface.nosuch", "status"}, 4, "Command failed: Not found\n"},
        {{"call", "network.interface.wan", "status"},
         253,
         "Command failed: ubus call network.interface.wan status (Method not found)\n"},
        {{"-t", "1", "call", "network.interface.slow", "status"},
         249,
         "Command failed: ubus call network.interface.slow status (Request timed out)\n"},
        {{"call", "network.interface.internet", "status", "{bad"},
         244,
         "Command failed: ubus call network.interface.internet status {bad (Parsing message data failed)\n"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> cmd = {ubus};
        cmd.insert(cmd.end(), c.args.begin(), c.args.end());
        // Labels a failure with the object's name: index 1 of two or three arguments, index 3 of
        // the five with -t. The four-argument case gives index 2, "status".
        SCOPED_TRACE(c.args[c.args.size() > 2 ? c.args.size() - 2 : 1]);
        r = runCommand(s.path, cmd);
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ(c.err, r.err);
    }
}

} // namespace
} // namespace e2e
