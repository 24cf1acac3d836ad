// SPDX-License-Identifier: ISC
// The runner's trace of a run.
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

using testing::HasSubstr;

namespace e2e {
namespace {

struct TraceCase {
    const char *scenario, *iface;
    std::vector<std::string> steps; // each found after the one before
};

// One row a scenario and interface, with the steps its trace shows.
std::vector<TraceCase> traceCases() {
    return {
        // the bus's events in their order, and the driver's and the
        // runner's in theirs: a bus event has the time the object server
        // read it from the daemon's monitor, which on a loaded machine can
        // come after the driver's request that followed it
        {"dslite",
         "wan26",
         {"run: command started: ", "bus: connection 1 accepted; greeting sent",
          "bus: connection 1: lookup of network.interface.internet: found network.interface.internet",
          "bus: connection 1: call of network.interface.internet, method \"status\", request {} (an empty table)",
          "bus: connection 1: call: reply sent (proto \"dslite\")", "bus: connection 1: call: final status 0 sent",
          "answer: \"true\", exit status 0"}},
        {"dslite",
         "wan26",
         {"run: command started: ", "driver: request 0x89FB on wan26: status word 0xffbfffff given",
          "run: command ended, exit status 0", "answer: \"true\", exit status 0"}},
        {"timeout",
         "wan22",
         {"bus: the object server: network.interface.internet answers no more: no final status will come",
          "run: command ended, exit status 0",
          "run: the command ended with 1 call on the bus still without a final status",
          "answer: \"true\", exit status 0"}},
        {"package-missing",
         "wan26",
         {"configuration /etc/config/network_sync: none", "run: command's standard error: lookup ptr: Entry not found",
          "answer: \"error\", exit status 255",
          "cause: the probe asked nothing on the bus: it could not read the "
          "configuration"}},
        {"l2tp-internet-only",
         "wan26",
         {"lookup of network.interface.wan: not found (status 4)", "answer: \"error\"",
          "cause: no interface object to ask"}},
        {"dslite",
         "nosuch0",
         {"driver: request 0x89FB on nosuch0: no simulated interface of that name; the kernel refused it: ",
          "answer: \"error\"",
          "cause: ", "the kernel (the simulated driver has none of that name) failed the request with "}},
        {"bus-missing", "wan26", {"no bus daemon", "answer: \"error\"", "cause: no bus daemon at "}},
        // the decision behind a true and a false, and the expected answer
        {"dslite",
         "wan22",
         {"run: command ended, exit status 1", "\nWAN type: 'dhcp'",
          "\nobject asked: network.interface.internet, since the WAN type is not pptp or l2tp",
          "\nprotocol: 'dslite', from the last of 1 reply", "\nbit tested: 26 (the protocol begins with dslite)",
          "\ndriver: wan22 gives the word 0xfbffffff: bit 26 clear", "\nanswer: \"false\", exit status 1"}},
        {"wan-fallback",
         "wan26",
         {"\nobject asked: network.interface.wan, since the WAN type is not pptp or l2tp and "
          "network.interface.internet is not on the bus",
          "\nbit tested: 26", ": bit 26 set", "\nanswer: \"true\", exit status 0"}},
        {"pppoe", "wan22", {"\nbit tested: 22 (the protocol does not begin with dslite)", ": bit 22 set"}},
        {"option-missing", "wan22", {"\nWAN type: '' (no such option or section)"}},
        // only what the events show: a step not reached is named so
        {"no-hello",
         "wan26",
         {"\nWAN type: not reached, the probe did not connect to the bus\ndriver: the driver was not asked\nanswer: "}},
        {"no-objects", "wan26", {" is not on the bus (the WAN type", "\ndriver: the driver was not asked\nanswer: "}},
        {"driver-error",
         "wanfail",
         {"driver: request 0x89FB on wanfail: the driver refused it: ",
          "\nprotocol: 'dslite', from the last of 1 reply", "\nbit tested: 26",
          "\ndriver: wanfail fails the request with EIO (error 5)\nanswer: \"error\"",
          "\ncause: the driver failed the request with EIO (error 5)\n"}},
        {"captured/pptp-saved-change",
         "wan26",
         {"\nWAN type: 'pptp'", "\nobject asked: network.interface.wan, since the WAN type is pptp",
          "\nanswer: \"true\", exit status 0, as the scenario expects"}},
    };
}

// Each step found in the trace after the one before.
void expectInOrder(const std::string &trace, const std::vector<std::string> &steps) {
    size_t at = 0;
    for (const std::string &step : steps) {
        size_t found = trace.find(step, at);
        EXPECT_NE(std::string::npos, found) << "no \"" << step << "\" after byte " << at << " in:\n" << trace;
        if (found != std::string::npos)
            at = found + step.size();
    }
}

// What a row shows beyond its steps: the kernel's own cause for an
// interface it does not have, and no step past a greeting never sent.
void expectRowsOwn(const TraceCase &c, const std::string &trace) {
    // the kernel's ENODEV; an emulator answers an ioctl it does not know itself
    if (std::string(c.iface) == "nosuch0" && env("WANPROBE_E2E_EMULATOR").empty()) {
        EXPECT_THAT(trace, HasSubstr("cause: there is no such interface: the kernel (the simulated "
                                     "driver has none of that name) failed the request with ENODEV"))
            << trace;
    }
    if (std::string(c.scenario) == "no-hello") {
        for (const char *never : {"\nprotocol: ", "\nbit tested: ", "gives the word"})
            EXPECT_EQ(std::string::npos, trace.find(never)) << trace;
    }
}

// The runner's trace: each step the simulated router saw, in order, the
// answer, and for "error" its cause.
TEST(Trace, ShowsEachStepAndTheCauseOfAnError) {
    if (!env("WANPROBE_E2E_WRAPPER").empty())
        GTEST_SKIP() << "a wrapper's own lines would be in the command's standard error";
    for (const TraceCase &c : traceCases()) {
        SCOPED_TRACE(std::string(c.scenario) + " " + c.iface);
        Result r = runCommand(scenarioPath(c.scenario), probeCommand(probePath(), {c.iface}), Out::Pipe, {"--trace"},
                              Status::Verdict);
        expectRowsOwn(c, r.err);
        expectInOrder(r.err, c.steps);
    }
}

// To a file, the command's own standard error staying where it was.
TEST(Trace, GoesToAFileWhileTheCommandsStandardErrorStays) {
    if (!env("WANPROBE_E2E_WRAPPER").empty())
        GTEST_SKIP() << "a wrapper's own lines would be in the command's standard error";
    char tmpl[] = "e2e-trace.XXXXXX"; // in the build folder
    close(mkstemp(tmpl));
    Result r = runProbe(scenarioPath("package-missing"), {"wan26"}, Out::Pipe, {std::string("--trace=") + tmpl});
    EXPECT_EQ("error\n", r.out);
    EXPECT_EQ("lookup ptr: Entry not found\n", r.err);
    EXPECT_THAT(readFile(tmpl), HasSubstr("cause: the probe asked nothing on the bus"));
    unlink(tmpl);
}

// A driver's error captured by its name is played as the name means on the
// processor that replays it, and named as the router named it; the number
// the router's processor gave it is said where this one's differs.
TEST(Trace, ADriverErrorCapturedByItsNameMeansWhatItMeantOnTheRouter) {
    Result r = runCommand(scenarioPath("captured/mips-driver-refuses"), probeCommand(probePath(), {"wan26"}), Out::Pipe,
                          {"--trace"}, Status::Verdict);
    EXPECT_EQ("error\n", r.out);
    const std::string said = "\ndriver: wan26 fails the request with EOPNOTSUPP (error ";
    size_t at = r.err.find(said);
    ASSERT_NE(std::string::npos, at) << r.err;
    const std::string here = r.err.substr(at + said.size(), r.err.find(')', at) - at - said.size());
    const std::string routers = ", which the router's processor numbers 122\n";
    if (here == "122")
        EXPECT_EQ(std::string::npos, r.err.find(routers)) << r.err;
    else
        EXPECT_THAT(r.err, HasSubstr(said + here + ")" + routers));
    EXPECT_THAT(r.err, HasSubstr("\ncause: the interface's driver does not know the request: the driver failed it "
                                 "with EOPNOTSUPP (error " +
                                 here + ")\n"));
}

// The router's daemon queues at most 1 MiB to a client and drops what it
// sends past that, to the probe as to its monitor. The trace never says
// "no reply came" for a reply the probe took: where the monitor missed
// copies (its numbers have gaps), or the replies are more than the queue
// holds, it says the protocol is not known and why, the decision gives no
// answer, and the runner says the answer is not reproducible.
TEST(Trace, SaysWhenTheRoutersDaemonDroppedMessages) {
    auto reply = [](const std::string &proto, size_t pad) {
        return "reply {\"proto\": \"" + proto + "\", \"pad\": \"" + std::string(pad, 'A') + "\"}\n";
    };
    const std::string big = reply("dslite", 600000);
    struct Case {
        std::string replies;
        bool over; // more than the daemon's queue together
    } cases[] = {
        {reply("dslite", 10), false},
        {reply("dslite", 900000), false},
        {big + big + big + reply("static", 10) + big, true},
    };
    for (const Case &c : cases)
        for (int run = 0; run < 3; run++) {
            SCOPED_TRACE(std::to_string(c.replies.size()) + " bytes of replies, run " + std::to_string(run));
            GeneratedScenario sc("config wan 'wan'\n\toption wan_type 'dhcp'\n",
                                 "[object network.interface.internet]\n" + c.replies, "expect wan26 true\n");
            Result r =
                runCommand(sc.path, probeCommand(probePath(), {"wan26"}), Out::Pipe, {"--trace"}, Status::Verdict);
            std::string trace = r.err.substr(0, 20000);
            EXPECT_EQ(std::string::npos, r.err.find("no reply came")) << trace;
            EXPECT_EQ(std::string::npos, r.err.find("does not follow from the decision")) << trace;
            bool dropped = r.err.find("bus: the router's daemon dropped ") != std::string::npos;
            bool unsure = c.over || dropped;
            EXPECT_EQ(unsure, r.err.find("\nprotocol: not known: ") != std::string::npos) << trace;
            EXPECT_EQ(unsure, r.err.find("\nrun: the answer is not reproducible: ") != std::string::npos) << trace;
            EXPECT_EQ(c.over, r.err.find("more than the 1 MiB the router's daemon queues") != std::string::npos)
                << trace;
            if (!unsure) {
                EXPECT_EQ("true\n", r.out);
                EXPECT_EQ(0, r.status) << trace;
                EXPECT_THAT(r.err, HasSubstr("\nprotocol: 'dslite', from the last of 1 reply\n"));
            }
        }
}

} // namespace
} // namespace e2e
