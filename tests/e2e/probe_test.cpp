// SPDX-License-Identifier: ISC
// The probe under conditions a scenario cannot say: socket paths,
// kernels, its standard output (failed allocations: allocation_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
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

#include "command_line.h"

#include "harness.h"
#include "printable.h"
#include "probe_facts.h"

namespace e2e {
namespace {

// The probe looks where the bus library's default says (the current path,
// or the old one for a probe on libraries before October 2020) unless built
// with a path of its own, as for routers before October 2020.
TEST(Probe, TheSocketPathIsTheLibrarysOrTheBuilds) {
    const std::string newPath = "/var/run/ubus/ubus.sock", oldPath = "/var/run/ubus.sock";
    const std::string library = env("WANPROBE_E2E_SOCKET", newPath), other = library == newPath ? oldPath : newPath;
    struct Case {
        std::string probe;
        std::string socket;
        const char *out;
    } cases[] = {
        {probePath(), library, "true\n"},
        {probePath(), other, "error\n"},
        {OLD_SOCKET_BIN, oldPath, "true\n"},
        {OLD_SOCKET_BIN, newPath, "error\n"},
    };
    for (const Case &c : cases) {
        if (c.probe != probePath() && !env("WANPROBE_E2E_PROBE").empty())
            continue; // this build's pinned probe is not the one under test
        SCOPED_TRACE(c.probe + " with the daemon at " + c.socket);
        Result r =
            runCommand(scenarioPath("dslite"), probeCommand(c.probe, {"wan26"}), Out::Pipe, {"--socket", c.socket});
        EXPECT_EQ(c.out, r.out);
        EXPECT_EQ(c.out[0] == 't' ? 0 : 255, r.status);
    }
}

// A 32-bit probe on the kernels the simulated driver plays: before 5.15 a
// 64-bit kernel loses the word on the way back, and the probe must say so
// rather than answer from it; where it cannot tell (linux32) it answers
// from what it got. A 64-bit probe answers the bit everywhere.
TEST(Probe, A32BitProbeOnA64BitKernelBefore515SaysItCannotRead) {
    std::ifstream elf(probePath(), std::ios::binary);
    char ident[5] = {};
    elf.read(ident, sizeof ident);
    ASSERT_EQ(0, std::memcmp(ident,
                             "\x7f"
                             "ELF",
                             4));
    const bool bits32 = ident[4] == 1;
    const char *const why = WANPROBE_COMPAT_LOST_MESSAGE "\n";
    struct Case {
        const char *kernel; // machine, release, and the kernel's bits where the name does not tell
        const char *out32;  // the answer of a 32-bit probe; a 64-bit one says "true"
    } cases[] = {
        {"x86_64 5.10.0-32-amd64", kError},
        {"x86_64 5.14.21", kError},
        {"x86_64 4.19.0", kError},
        {"aarch64 5.10.0", kError},
        {"mips64 5.4.0", kError},
        {"s390x 5.10.0", kError},
        {"x86_64 5.15.0", kTrue},
        {"x86_64 5.16.0", kTrue},
        {"x86_64 6.1.0", kTrue},
        {"i686 5.10.0", kTrue},
        {"x86_64 5", kTrue},
        {"fail", kTrue},
        {"armv8l 5.10.0 64", kFalse},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kernel);
        Result r = runProbe(scenarioPath("dslite"), {"wan26"}, Out::Pipe, {"--kernel", c.kernel});
        const std::string out = bits32 ? c.out32 : kTrue;
        EXPECT_EQ(out + "\n", r.out);
        EXPECT_EQ(out == kTrue ? 0 : out == kFalse ? 1 : 255, r.status);
        EXPECT_EQ(out == kError ? why : "", r.err);
    }
}

// Output to a pipe whose reader has gone: the exit status still carries
// the verdict, also where the bus library never ran to ignore SIGPIPE.
TEST(Output, VerdictSurvivesABrokenPipe) {
    struct Case {
        const char *scenario;
        std::vector<std::string> args;
        int status;
    } cases[] = {{"dslite", {"wan26"}, 0},
                 {"dslite", {"wan22"}, 1},
                 {"bus-missing", {"wan26"}, 255},
                 {"dslite", {}, 255},
                 {"dslite", {"wan26", "wan22"}, 255}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.scenario) + " with " + std::to_string(c.args.size()) + " arguments");
        Result r = runProbe(scenarioPath(c.scenario), c.args, Out::BrokenPipe);
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ("", r.err);
    }
}

// A reader that takes its time: the verdict waits for it, and the run's
// bound, cancelled before the verdict, does not turn it into "error".
TEST(Output, ASlowReaderStillGetsTheVerdict) {
    int p[2];
    ASSERT_EQ(0, pipe(p));
    // the pipe full before the probe writes, drained after the bound
    fcntl(p[1], F_SETFL, O_NONBLOCK);
    char fill[4096];
    std::memset(fill, 'x', sizeof fill);
    size_t filled = 0;
    for (ssize_t n; (n = write(p[1], fill, sizeof fill)) > 0 || (n < 0 && errno == EINTR);)
        filled += n > 0 ? static_cast<size_t>(n) : 0;
    fcntl(p[1], F_SETFL, 0);
    // the command's own status: the runner then checks no answer, and the
    // probe writes into this pipe itself, not into a relay that reads on
    std::vector<std::string> argv = runnerArgv(scenarioPath("dslite"), probeCommand(probePath(), {"wan26"}),
                                               {"--timeout", "30", "--command-status"});
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        close(p[0]);
        close(p[1]);
        std::vector<char *> av = sim::execArgv(argv);
        execv(av[0], av.data());
        _exit(127);
    }
    close(p[1]);
    sleep(12);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<size_t>(n));
    close(p[0]);
    int ws = 0;
    waitpid(pid, &ws, 0);
    ASSERT_GE(out.size(), filled);
    EXPECT_EQ("true\n", out.substr(filled));
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << ws;
}

} // namespace
} // namespace e2e
