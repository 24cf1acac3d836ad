// SPDX-License-Identifier: ISC
// The real wanprobe binary against the simulated router, one row a case.
// Environment overrides, for other builds of the probe:
//   WANPROBE_E2E_PROBE     probe binary (default: this build's)
//   WANPROBE_E2E_DRIVER    simulated driver to preload (default: the runner's)
//   WANPROBE_E2E_EMULATOR  user-mode emulator command line, e.g. "qemu-mips -L /usr/mips-linux-gnu"
//   WANPROBE_E2E_WRAPPER   command put before the probe, e.g. valgrind
//   WANPROBE_E2E_LIBC      the probe's C library when it is not glibc, e.g. musl
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include "capture.h"
#include "command_line.h"
#include "scenario.h"

namespace {

std::string env(const char *name, const std::string &fallback = "") {
    const char *v = std::getenv(name);
    return v && *v ? v : fallback;
}

enum class Out { Pipe, BrokenPipe };

struct Result {
    std::string out, err;
    int status = -1;
    double seconds = 0;
    std::map<std::string, std::string> report;
};

std::string probePath() {
    return env("WANPROBE_E2E_PROBE", WANPROBE_BIN);
}

// The runner's command line: its options, this build's driver and emulator
// where they are set, the scenario, then the command.
std::vector<std::string> runnerArgv(const std::string &scenario, const std::vector<std::string> &command,
                                    const std::vector<std::string> &options) {
    std::vector<std::string> argv = {SIM_RUN};
    argv.insert(argv.end(), options.begin(), options.end());
    if (!env("WANPROBE_E2E_DRIVER").empty())
        argv.insert(argv.end(), {"--driver", env("WANPROBE_E2E_DRIVER")});
    if (!env("WANPROBE_E2E_EMULATOR").empty())
        argv.insert(argv.end(), {"--emulator", env("WANPROBE_E2E_EMULATOR")});
    argv.push_back(scenario);
    argv.push_back("--");
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
}

// Runs command through the runner on a scenario file; runnerArgs go to the
// runner (a shorter --timeout, --signal, ...).
Result runCommand(const std::string &scenario, const std::vector<std::string> &command, Out mode = Out::Pipe,
                  const std::vector<std::string> &runnerArgs = {}) {
    char reportTmpl[] = "e2e-report.XXXXXX"; // in the build folder
    int rfd = mkstemp(reportTmpl);
    close(rfd);
    std::vector<std::string> options = {"--timeout", "20", "--report", reportTmpl};
    options.insert(options.end(), runnerArgs.begin(), runnerArgs.end());
    std::vector<std::string> argv = runnerArgv(scenario, command, options);

    int out[2], err[2];
    EXPECT_EQ(0, pipe(out));
    EXPECT_EQ(0, pipe(err));
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGPIPE, SIG_DFL);
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(out[1]);
        close(err[0]);
        close(err[1]);
        std::vector<char *> av = sim::execArgv(argv);
        execv(av[0], av.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    if (mode == Out::BrokenPipe) {
        close(out[0]);
        out[0] = -1;
    }
    Result r;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = (out[0] >= 0) + 1;
    while (open > 0 && poll(fds, 2, -1) > 0) {
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                open--;
            } else {
                (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
            }
        }
    }
    if (!env("WANPROBE_E2E_WRAPPER").empty()) {
        // the wrapper's own notes ("==PID== ..."); its findings show in the exit status
        std::istringstream lines(r.err);
        std::string line, kept;
        while (std::getline(lines, line))
            if (line.compare(0, 2, "==") != 0)
                kept += line + "\n";
        r.err = kept;
    }
    int ws = 0;
    waitpid(pid, &ws, 0);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    std::ifstream rep(reportTmpl);
    std::string k, v;
    while (rep >> k >> v)
        r.report[k] = v;
    unlink(reportTmpl);
    return r;
}

// A probe binary with its arguments, behind the wrapper if one is set.
std::vector<std::string> probeCommand(const std::string &probe, const std::vector<std::string> &args) {
    std::vector<std::string> command = sim::splitWords(env("WANPROBE_E2E_WRAPPER"));
    command.push_back(probe);
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

// Runs this build's probe (or the one under test) with args.
Result runProbe(const std::string &scenario, const std::vector<std::string> &args, Out mode = Out::Pipe,
                const std::vector<std::string> &runnerArgs = {}) {
    return runCommand(scenario, probeCommand(probePath(), args), mode, runnerArgs);
}

std::string scenarioPath(const std::string &name) {
    return name[0] == '/' ? name : std::string(SCENARIO_DIR) + "/" + name + ".scn";
}

enum Check { ANY = -1, NONE = 0, SOME = 1 };

struct Row {
    const char *scenario;
    std::vector<std::string> args;
    const char *out; // the one line, without its newline; nullptr: nothing
    int status;
    const char *err; // exact standard error
    Check bus = ANY;
    Check driver = ANY;
    double minSec = 0, maxSec = 2.5;
    std::vector<std::string> runner = {}; // options of the runner
    Check stray = ANY;                    // bytes the daemon could not read as a frame
};

const char kTrue[] = "true", kFalse[] = "false", kError[] = "error";
// The status call's 3 s time-out, and the run's 10 s bound, as measured
// from outside the runner: room above for a busy machine, none below.
const double kStatusMin = 3.0, kStatusMax = 3.8, kBoundMin = 10.0, kBoundMax = 10.8;
const char *const kNoErr = "";

std::vector<Row> rows() {
    const std::vector<std::string> w26 = {"wan26"}, w22 = {"wan22"};
    std::vector<Row> v = {
        // command line
        {"dslite", {}, kError, 255, kNoErr, NONE, NONE},
        {"dslite", {"wan26", "wan22"}, kError, 255, kNoErr, NONE, NONE},
        {"dslite", {"abcdefghijklmnop"}, kError, 255, kNoErr, NONE, NONE},
        {"dslite", {"abcdefghijklmnopqrstuvwxyz"}, kError, 255, kNoErr, NONE, NONE},
        {"dslite", {"abcdefghijklmno"}, kTrue, 0, kNoErr, SOME, SOME},
        {"dslite", {"lo"}, kError, 255, kNoErr, SOME, SOME},
        {"dslite", {"nosuch0"}, kError, 255, kNoErr, SOME, SOME},
        {"dslite", {""}, kError, 255, kNoErr},
        // a kernel without IPv4: no socket to ask the driver through
        {"dslite", w26, kError, 255, kNoErr, SOME, NONE, 0, 2.5, {"--no-inet"}},
        // bus
        {"bus-missing", w26, kError, 255, kNoErr, ANY, NONE},
        {"hangup-after-hello", w26, kError, 255, kNoErr, SOME, NONE},
        {"no-objects", w26, kError, 255, kNoErr, SOME, NONE},
        // the protocol picks the bit
        {"capture", w26, kTrue, 0, kNoErr, SOME, SOME},
        {"dslite", w26, kTrue, 0, kNoErr, SOME, SOME},
        {"dslite", w22, kFalse, 1, kNoErr},
        {"pppoe", w26, kFalse, 1, kNoErr},
        {"pppoe", w22, kTrue, 0, kNoErr},
        {"dslite-longer", w26, kTrue, 0, kNoErr},
        {"long-proto", w26, kTrue, 0, kNoErr},
        {"dslite-case", w22, kTrue, 0, kNoErr},
        {"dslite-case", w26, kFalse, 1, kNoErr},
        {"dslite-inside", w22, kTrue, 0, kNoErr},
        {"dslit", w22, kTrue, 0, kNoErr},
        {"no-proto", w22, kTrue, 0, kNoErr},
        {"proto-not-string", w22, kTrue, 0, kNoErr},
        {"status-only", w22, kTrue, 0, kNoErr},
        {"method-missing", w22, kTrue, 0, kNoErr},
        {"method-missing", w26, kFalse, 1, kNoErr},
        {"two-replies", w22, kTrue, 0, kNoErr},
        {"two-replies-second-empty", w22, kTrue, 0, kNoErr},
        {"delayed", w26, kTrue, 0, kNoErr, SOME, SOME, 0.4},
        {"timeout", w22, kTrue, 0, kNoErr, SOME, SOME, kStatusMin, kStatusMax},
        {"timeout", w26, kFalse, 1, kNoErr, SOME, SOME, kStatusMin, kStatusMax},
        // the WAN type picks the object
        {"wan-fallback", w26, kTrue, 0, kNoErr},
        {"pptp", w26, kTrue, 0, kNoErr},
        {"l2tp", w26, kTrue, 0, kNoErr},
        {"pptp-upper", w22, kTrue, 0, kNoErr},
        {"pptp-mixed", w22, kTrue, 0, kNoErr},
        {"l2tp-upper", w22, kTrue, 0, kNoErr},
        {"l2tp-suffix", w22, kTrue, 0, kNoErr},
        {"long-wan-type", w22, kTrue, 0, kNoErr},
        {"list-wan-type", w26, kTrue, 0, kNoErr},
        {"l2tp-internet-only", w26, kError, 255, kNoErr, SOME, NONE},
        {"option-missing", w22, kTrue, 0, kNoErr},
        {"section-missing", w22, kTrue, 0, kNoErr},
        {"config-empty", w22, kTrue, 0, kNoErr},
        // saved, uncommitted changes apply on top of the file
        {"changes-pptp", w26, kTrue, 0, kNoErr},
        {"changes-removal", w22, kTrue, 0, kNoErr},
        {"changes-no-file", w26, kError, 255, "lookup ptr: Entry not found\n", SOME, NONE},
        {"changes-malformed", w26, kTrue, 0, kNoErr},
        // the configuration cannot be read
        {"package-missing", w26, kError, 255, "lookup ptr: Entry not found\n", SOME, NONE},
        {"config-dir", w26, kError, 255, "lookup ptr: Entry not found\n", SOME, NONE},
        {"syntax-error", w26, kError, 255, "lookup ptr: Parse error (EOF with unterminated ') at line 2, byte 23\n",
         SOME, NONE},
        {"syntax-extra-arg", w26, kError, 255, "lookup ptr: Parse error (too many arguments) at line 2, byte 30\n",
         SOME, NONE},
        // a daemon that misbehaves
        {"hello-version", w26, kError, 255, kNoErr, SOME, NONE},
        {"hello-truncated", w26, kError, 255, kNoErr, SOME, NONE},
        // a daemon that keeps the probe waiting: the run's bound answers
        {"no-hello", w26, kError, 255, kNoErr, SOME, NONE, kBoundMin, kBoundMax},
        {"lookup-silent", w26, kError, 255, kNoErr, SOME, NONE, kBoundMin, kBoundMax},
        // a frame claiming more than 1 MiB is passed over: the lookup waits on
        {"lookup-oversize", w26, kError, 255, kNoErr, SOME, NONE, kBoundMin, kBoundMax},
        {"lookup-hangup", w26, kError, 255, kNoErr, SOME, NONE},
        {"lookup-truncated", w26, kError, 255, kNoErr, SOME, NONE},
        {"status-hangup-after-data", w26, kTrue, 0, kNoErr},
        {"status-truncated-after-data", w26, kTrue, 0, kNoErr},
        {"status-oversize", w22, kTrue, 0, kNoErr, SOME, SOME, kStatusMin, kStatusMax},
        {"data-without-attr", w26, kTrue, 0, kNoErr},
        // SIGTERM does not end a status call that waits for its answer
        {"timeout", w22, kTrue, 0, kNoErr, SOME, SOME, kStatusMin, kStatusMax, {"--signal", "TERM@1000"}},
        // with standard descriptors closed, the configuration library's
        // message must not go into the bus connection, whichever of them
        // the bus library's event loop and socket would take
        {"package-missing", w26, kError, 255, kNoErr, SOME, NONE, 0, 2.5, {"--close-stdin", "--close-stderr"}, NONE},
        {"package-missing", w26, kError, 255, kNoErr, SOME, NONE, 0, 2.5, {"--close-stderr"}, NONE},
        {"package-missing", w26, nullptr, 255, kNoErr, SOME, NONE, 0, 2.5, {"--close-stdout", "--close-stderr"}, NONE},
        {"package-missing",
         w26,
         nullptr,
         255,
         kNoErr,
         SOME,
         NONE,
         0,
         2.5,
         {"--close-stdin", "--close-stdout", "--close-stderr"},
         NONE},
        {"other-seq", w22, kTrue, 0, kNoErr},
        {"proto-no-nul", w22, kTrue, 0, kNoErr},
        {"malformed-before", w22, kTrue, 0, kNoErr},
        {"malformed-after", w26, kTrue, 0, kNoErr},
        {"two-proto", w26, kTrue, 0, kNoErr},
    };
    return v;
}

void PrintTo(const Row &row, std::ostream *os) {
    *os << row.scenario;
    for (const std::string &a : row.args)
        *os << " '" << a << "'";
}

class Table : public testing::TestWithParam<Row> {};

std::string rowName(const testing::TestParamInfo<Row> &info) {
    std::string n = info.param.scenario;
    for (const std::string &a : info.param.args)
        n += "_" + (a.empty() ? std::string("empty") : a);
    if (info.param.args.empty())
        n += "_noargs";
    for (char &c : n)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return n + "_" + std::to_string(info.index);
}

void expectRow(const Row &row, Result &r) {
    EXPECT_EQ(row.out ? std::string(row.out) + "\n" : "", r.out);
    EXPECT_EQ(row.status, r.status);
    EXPECT_EQ(row.err, r.err);
    if (row.bus != ANY) {
        EXPECT_EQ(row.bus == SOME, r.report["bus_connections"] != "0")
            << "bus connections " << r.report["bus_connections"];
    }
    if (row.driver != ANY) {
        EXPECT_EQ(row.driver == SOME, r.report["driver_requests"] != "0")
            << "driver requests " << r.report["driver_requests"];
    }
    // a driver may read the whole record: past the name it comes zeroed
    EXPECT_EQ("0", r.report["driver_nonzero_bytes"]);
    if (row.stray != ANY) {
        EXPECT_EQ(row.stray == SOME, r.report["stray_bytes"] != "0") << "stray bytes " << r.report["stray_bytes"];
    }
    EXPECT_GE(r.seconds, row.minSec);
    // an emulator or a wrapper slows every run, and only then the ranges widen
    bool slowed = !env("WANPROBE_E2E_WRAPPER").empty() || !env("WANPROBE_E2E_EMULATOR").empty();
    EXPECT_LE(r.seconds, slowed ? std::max(row.maxSec * 4, row.maxSec + 5) : row.maxSec);
}

TEST_P(Table, Answer) {
    const Row &row = GetParam();
    bool closes = std::find(row.runner.begin(), row.runner.end(), "--close-stderr") != row.runner.end();
    if (closes && (!env("WANPROBE_E2E_EMULATOR").empty() || !env("WANPROBE_E2E_WRAPPER").empty()))
        GTEST_SKIP() << "an emulator's or a wrapper's own descriptors can take descriptors 0 and 2";
    Result r = runProbe(scenarioPath(row.scenario), row.args, Out::Pipe, row.runner);
    expectRow(row, r);
}

INSTANTIATE_TEST_SUITE_P(Probe, Table, testing::ValuesIn(rows()), rowName);

// Scenarios too large or too binary to keep as files.
struct GeneratedScenario {
    std::string path;
    GeneratedScenario(const std::string &config, const std::string &objects, const std::string &top = "") {
        char tmpl[] = "e2e-scenario.XXXXXX"; // in the build folder
        int fd = mkstemp(tmpl);
        close(fd);
        path = tmpl;
        std::ofstream f(path, std::ios::binary);
        f << top << "[config]\n" << config << objects << "\n[driver]\nwan26 0x04000000\nwan22 0x00400000\n";
    }
    ~GeneratedScenario() { unlink(path.c_str()); }
};

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The runner's trace: each step the simulated router saw, in order, the
// answer, and for "error" its cause.
TEST(Trace, ShowsEachStepAndTheCauseOfAnError) {
    if (!env("WANPROBE_E2E_WRAPPER").empty())
        GTEST_SKIP() << "a wrapper's own lines would be in the command's standard error";
    struct Case {
        const char *scenario, *iface;
        std::vector<std::string> steps; // each found after the one before
    } cases[] = {
        {"dslite",
         "wan26",
         {"run: command started: ", "bus: connection 1 accepted; greeting sent",
          "bus: connection 1: lookup of network.interface.internet: found network.interface.internet",
          "bus: connection 1: call of network.interface.internet, method \"status\", request {} (an empty table)",
          "bus: connection 1: call: reply sent (proto \"dslite\")", "bus: connection 1: call: final status 0 sent",
          "driver: request 0x89FB on wan26: status word 0xffbfffff given", "run: command ended, exit status 0",
          "answer: \"true\", exit status 0\n"}},
        {"timeout",
         "wan22",
         {"call: from here on, silence", "closed by the client, ", " ms after its call went unanswered",
          "answer: \"true\", exit status 0\n"}},
        {"package-missing",
         "wan26",
         {"configuration /etc/config/network_sync: none", "run: command's standard error: lookup ptr: Entry not found",
          "answer: \"error\", exit status 255\n",
          "cause: the probe asked nothing on the bus: it could not read the "
          "configuration"}},
        {"l2tp-internet-only",
         "wan26",
         {"lookup of network.interface.wan: not found (status 4)", "answer: \"error\"",
          "cause: no interface object to ask"}},
        {"dslite",
         "nosuch0",
         {"driver: request 0x89FB on nosuch0: no simulated interface of that name; the kernel refused it: ",
          "answer: \"error\"", "cause: the driver refused the request"}},
        {"bus-missing", "wan26", {"no bus daemon", "answer: \"error\"", "cause: no bus daemon at "}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.scenario) + " " + c.iface);
        Result r = runProbe(scenarioPath(c.scenario), {c.iface}, Out::Pipe, {"--trace"});
        size_t at = 0;
        for (const std::string &step : c.steps) {
            size_t found = r.err.find(step, at);
            EXPECT_NE(std::string::npos, found) << "no \"" << step << "\" after byte " << at << " in:\n" << r.err;
            if (found != std::string::npos)
                at = found + step.size();
        }
    }
    // to a file, the command's own standard error staying where it was
    char tmpl[] = "e2e-trace.XXXXXX"; // in the build folder
    close(mkstemp(tmpl));
    Result r = runProbe(scenarioPath("package-missing"), {"wan26"}, Out::Pipe, {std::string("--trace=") + tmpl});
    EXPECT_EQ("error\n", r.out);
    EXPECT_EQ("lookup ptr: Entry not found\n", r.err);
    EXPECT_NE(std::string::npos, readFile(tmpl).find("cause: the probe asked nothing on the bus"));
    unlink(tmpl);
}

// A capture of a router's state, made by the capture script, replays with
// the answer the router gave: the scenario names it, the runner checks it.
TEST(Captured, EveryCapturedScenarioGivesItsExpectedAnswer) {
    const std::string dir = std::string(SCENARIO_DIR) + "/captured";
    std::vector<std::string> files;
    if (DIR *d = opendir(dir.c_str())) {
        // cppcheck-suppress readdirCalled
        while (dirent *e = readdir(d))
            if (std::string(e->d_name).size() > 4 && std::string(e->d_name).rfind(".scn") == std::strlen(e->d_name) - 4)
                files.push_back(dir + "/" + e->d_name);
        closedir(d);
    }
    ASSERT_FALSE(files.empty());
    for (const std::string &file : files) {
        SCOPED_TRACE(file);
        sim::Scenario sc;
        std::string err;
        ASSERT_TRUE(sim::loadScenario(file, sc, err)) << err;
        ASSERT_FALSE(sc.expect.empty());
        Result r = runProbe(file, {sc.expect[0].first});
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_EQ(sc.expect[0].second + "\n", r.out);
    }
}

// The runner with an expected answer: 0 when the command gives it, 1 and a
// message naming both answers when it does not.
TEST(Captured, TheRunnerChecksTheExpectedAnswer) {
    GeneratedScenario s("config wan 'wan'\n\toption wan_type 'dhcp'\n",
                        std::string("[object network.interface.internet]\nreply {\"proto\": \"pppoe\"}\n"),
                        "expect wan22 false\n");
    Result r = runProbe(s.path, {"wan22"});
    EXPECT_EQ("true\n", r.out);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(
        "run: the scenario expects \"false\" with exit status 1 for wan22, the command answered \"true\" with 0\n",
        r.err);
    r = runProbe(s.path, {"wan26"}); // no answer expected for it
    EXPECT_EQ("false\n", r.out);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.err);
    if (!env("WANPROBE_E2E_EMULATOR").empty())
        return; // the shell would run under the emulator
    // the right word with the wrong exit status is no match
    r = runCommand(s.path, {"/bin/sh", "-c", "echo false", "wan22"}, Out::Pipe, {"--no-preload"});
    EXPECT_EQ("false\n", r.out);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(
        "run: the scenario expects \"false\" with exit status 1 for wan22, the command answered \"false\" with 0\n",
        r.err);
}

// The scenarios a capture can reproduce: a true or false answer from
// replies that are plain JSON.
std::vector<Row> capturable() {
    std::vector<Row> out;
    std::vector<std::string> seen;
    for (const Row &row : rows()) {
        std::string text = readFile(scenarioPath(row.scenario));
        if (row.out == nullptr || std::string(row.out) == "error" || !row.runner.empty() || row.args.size() != 1 ||
            text.find("reply-") != std::string::npos || text.find("[bus]") != std::string::npos ||
            std::find(seen.begin(), seen.end(), row.scenario) != seen.end())
            continue;
        seen.push_back(row.scenario);
        out.push_back(row);
    }
    return out;
}

// The bus command prints a reply, and its failures, as the router's ubus
// was recorded doing.
TEST(Captured, TheBusCommandPrintsAsTheRoutersUbus) {
    if (!env("WANPROBE_E2E_PROBE").empty())
        GTEST_SKIP() << "a host tool";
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
    std::string recordedOut = readFile(WANPROBE_DATA_DIR "/ubus-call-output.txt");
    recordedOut.erase(0, recordedOut.find('\n') + 1); // the line saying where it comes from
    EXPECT_EQ(recordedOut, r.out);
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
         "Command failed: ubus call network.interface.internet status (Parsing message data failed)\n"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> cmd = {ubus};
        cmd.insert(cmd.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.args[c.args.size() > 2 ? c.args.size() - 2 : 1]);
        r = runCommand(s.path, cmd);
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ(c.err, r.err);
    }
}

// A folder of busybox's applets, as a router's shell and tools are, and of
// links to the router's own commands: ubus, uci and the probe, each unless
// left out.
struct RouterTools {
    std::string dir;
    explicit RouterTools(const std::vector<std::string> &without = {}) {
        char cwd[4096], tmpl[] = "e2e-busybox.XXXXXX"; // in the build folder
        if (getcwd(cwd, sizeof cwd) == nullptr || mkdtemp(tmpl) == nullptr)
            return;
        dir = std::string(cwd) + "/" + tmpl;
        EXPECT_EQ(0, std::system((std::string(BUSYBOX) + " --install -s '" + dir + "'").c_str()));
        const std::pair<std::string, std::string> tools[] = {{"ubus", std::string(UBUS_CMD_DIR) + "/ubus"},
                                                             {"uci", std::string(UBUS_CMD_DIR) + "/uci"},
                                                             {"wanprobe", WANPROBE_BIN}};
        for (const auto &t : tools)
            if (std::find(without.begin(), without.end(), t.first) == without.end()) {
                EXPECT_EQ(0, symlink(t.second.c_str(), (dir + "/" + t.first).c_str())) << t.first;
            }
    }
    ~RouterTools() {
        if (!dir.empty()) {
            EXPECT_EQ(0, std::system(("rm -rf '" + dir + "'").c_str()));
        }
    }
    // the capture run on a scenario with only these tools on the PATH
    Result capture(const std::string &scenario, const std::vector<std::string> &args) const {
        std::vector<std::string> command = {"env", "PATH=" + dir, "sh", CAPTURE_SH};
        command.insert(command.end(), args.begin(), args.end());
        return runCommand(scenario, command);
    }
};

bool hostToolsOnly() {
    return !env("WANPROBE_E2E_PROBE").empty() || !env("WANPROBE_E2E_WRAPPER").empty();
}

// Without the router's tools a capture would record a false state: it
// stops with one line, writing no scenario; so it does when the probe
// answers no word.
TEST(Captured, TheCaptureRefusesToGuess) {
    if (hostToolsOnly())
        GTEST_SKIP() << "runs this build's native probe and bus command";
    ASSERT_EQ(0, access(BUSYBOX, X_OK)) << "busybox is needed (Debian: busybox)";
    char tmpl[] = "e2e-badprobe.XXXXXX"; // in the build folder
    close(mkstemp(tmpl));
    const std::string bad = std::string(tmpl);
    std::ofstream(bad) << "#!/bin/sh\necho 'ld.so: no such file' >&2\nexit 127\n";
    chmod(bad.c_str(), 0755);
    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    const std::string badPath = std::string(cwd) + "/" + bad;
    struct Case {
        std::vector<std::string> without, args;
        int status;
        std::string err;
    } cases[] = {
        {{"uci"}, {"wan26"}, 1, "capture: not found: uci; nothing captured\n"},
        {{"ubus"}, {"wan26"}, 1, "capture: not found: ubus; nothing captured\n"},
        {{"uci", "ubus"}, {"wan26"}, 1, "capture: not found: uci, ubus; nothing captured\n"},
        {{"wanprobe"},
         {"wan26"},
         1,
         "capture: not found: the probe wanprobe (--probe PATH names it); nothing captured\n"},
        {{"wanprobe"},
         {"--probe", "/nonexistent/wanprobe", "wan26"},
         1,
         "capture: not found: the probe /nonexistent/wanprobe; nothing captured\n"},
        {{},
         {"--probe", badPath, "wan26"},
         1,
         "capture: the probe " + badPath +
             " answered no word (exit status 127, output: ld.so: no such file); nothing captured\n"},
        // a probe installed elsewhere, named
        {{"wanprobe"}, {"--probe", WANPROBE_BIN, "wan26"}, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.err);
        RouterTools tools(c.without);
        Result r = tools.capture(scenarioPath("dslite"), c.args);
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ(c.err, r.err);
        if (c.status != 0) {
            EXPECT_EQ("", r.out);
        } else {
            EXPECT_NE(std::string::npos, r.out.find("expect wan26 true\n")) << r.out;
        }
    }
    unlink(bad.c_str());
}

// A capture of a router that answers "error" names the step that explains
// it, and replays with that answer.
TEST(Captured, AnErrorCaptureNamesItsCause) {
    if (hostToolsOnly())
        GTEST_SKIP() << "runs this build's native probe and bus command";
    ASSERT_EQ(0, access(BUSYBOX, X_OK)) << "busybox is needed (Debian: busybox)";
    struct Case {
        const char *scenario, *iface, *why;
    } cases[] = {
        {"syntax-error", "wan26",
         "# error: the configuration cannot be read (uci: Parse error (EOF with unterminated ') at line 2, byte 23)\n"},
        {"package-missing", "wan26",
         "# error: the configuration cannot be read (no file /etc/config/network_sync (uci: Entry not found))\n"},
        {"no-objects", "wan26", "# error: there is no object to ask\n"},
        {"l2tp-internet-only", "wan26", "# error: there is no object to ask\n"},
        {"dslite", "nosuch0",
         "# error: the driver refused the request or there is no such interface (ip link show nosuch0: "},
    };
    RouterTools tools;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.scenario) + " " + c.iface);
        Result cap = tools.capture(scenarioPath(c.scenario), {c.iface});
        ASSERT_EQ(0, cap.status) << cap.err;
        EXPECT_NE(std::string::npos, cap.out.find(std::string("expect ") + c.iface + " error\n")) << cap.out;
        EXPECT_NE(std::string::npos, cap.out.find(c.why)) << cap.out;
        char tmpl[] = "e2e-captured.XXXXXX"; // in the build folder
        close(mkstemp(tmpl));
        std::ofstream(tmpl, std::ios::binary) << cap.out;
        Result r = runProbe(tmpl, {c.iface});
        EXPECT_EQ(0, r.status) << r.err << "\n" << cap.out;
        EXPECT_EQ("error\n", r.out);
        unlink(tmpl);
    }
}

class RoundTrip : public testing::TestWithParam<Row> {};

// capture on the simulated router, with the bus command and the probe on
// the PATH; the captured file replays with the same answer and replies.
TEST_P(RoundTrip, TheCaptureReplaysAsTheRouter) {
    if (hostToolsOnly())
        GTEST_SKIP() << "runs this build's native probe and bus command";
    const Row &row = GetParam();
    const std::string iface = row.args[0];
    // on a router the shell and the tools are busybox's applets
    ASSERT_EQ(0, access(BUSYBOX, X_OK)) << "busybox is needed (Debian: busybox)";
    RouterTools tools;
    Result cap = tools.capture(scenarioPath(row.scenario), {iface});
    ASSERT_EQ(0, cap.status) << cap.err;
    char tmpl[] = "e2e-captured.XXXXXX"; // in the build folder
    close(mkstemp(tmpl));
    std::ofstream(tmpl, std::ios::binary) << cap.out;

    sim::Scenario original, captured;
    std::string err;
    ASSERT_TRUE(sim::loadScenario(scenarioPath(row.scenario), original, err)) << err;
    ASSERT_TRUE(sim::loadScenario(tmpl, captured, err)) << err << "\n" << cap.out;
    ASSERT_EQ(1u, captured.expect.size());
    EXPECT_EQ(iface, captured.expect[0].first);
    EXPECT_EQ(row.out, captured.expect[0].second);
    Result r = runProbe(tmpl, {iface});
    EXPECT_EQ(0, r.status) << r.err << "\n" << cap.out;
    EXPECT_EQ(std::string(row.out) + "\n", r.out);
    unlink(tmpl);

    // the same objects, with the same replies field for field
    auto replies = [](const sim::Scenario &sc) {
        std::map<std::string, std::vector<std::vector<uint8_t>>> m;
        for (const sim::Object &o : sc.objects) {
            auto &v = m[o.path];
            for (const sim::Action &a : o.status)
                if (a.kind == sim::Action::REPLY)
                    v.push_back(a.bytes);
        }
        return m;
    };
    EXPECT_EQ(replies(original), replies(captured)) << cap.out;
}

INSTANTIATE_TEST_SUITE_P(Captured, RoundTrip, testing::ValuesIn(capturable()), rowName);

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

TEST(ConfigFiles, VeryLongLinesAndValues) {
    std::string text = "# " + std::string(1 << 20, '#') + "\nconfig wan 'wan'\n\toption wan_type '" +
                       std::string(1 << 20, 'v') + "'\n";
    GeneratedScenario s(text, kObjects);
    Result r = runProbe(s.path, {"wan22"});
    EXPECT_EQ("true\n", r.out); // not pptp or l2tp: the internet object
    EXPECT_EQ(0, r.status);
}

#ifdef FAILALLOC_SO
// Every allocation of a run fails in turn: each run ends in the normal
// verdict or in "error", never in another verdict or a signal.
TEST(Probe, AFailedAllocationEndsInTheVerdictOrError) {
    if (!env("WANPROBE_E2E_EMULATOR").empty() || !env("WANPROBE_E2E_WRAPPER").empty() ||
        env("WANPROBE_E2E_LIBC", "glibc") != "glibc" || !env("WANPROBE_E2E_DRIVER").empty())
        GTEST_SKIP() << "the allocator is preloaded into this build's glibc probe without a wrapper";
    const std::string driver = env("WANPROBE_E2E_DRIVER", SIM_DRIVER);
    for (const char *scenario : {"dslite", "changes-pptp"}) {
        auto run = [&](long failAt, const std::string &countFile) {
            return runCommand(scenarioPath(scenario), {"env", "LD_PRELOAD=" + driver + ":" FAILALLOC_SO,
                                                       "WANPROBE_FAIL_ALLOC=" + std::to_string(failAt),
                                                       "WANPROBE_ALLOC_COUNT=" + countFile, probePath(), "wan26"});
        };
        char countTmpl[] = "e2e-allocs.XXXXXX"; // in the build folder
        close(mkstemp(countTmpl));
        Result normal = run(0, countTmpl);
        long total = 0;
        std::ifstream(countTmpl) >> total;
        unlink(countTmpl);
        ASSERT_EQ("true\n", normal.out) << scenario;
        ASSERT_GT(total, 0) << scenario;
        for (long n = 1; n <= total; n++) {
            SCOPED_TRACE(std::string(scenario) + ": allocation " + std::to_string(n) + " of " + std::to_string(total) +
                         " fails");
            Result r = run(n, "/dev/null");
            if (r.status == 255) {
                EXPECT_EQ("error\n", r.out);
            } else {
                EXPECT_EQ(normal.status, r.status);
                EXPECT_EQ(normal.out, r.out);
            }
        }
    }
}
#endif

// The probe looks where the bus library's default says (the current path)
// unless built with a path of its own, as for routers before October 2020.
TEST(Probe, TheSocketPathIsTheLibrarysOrTheBuilds) {
    const std::string newPath = "/var/run/ubus/ubus.sock", oldPath = "/var/run/ubus.sock";
    struct Case {
        std::string probe;
        std::string socket;
        const char *out;
    } cases[] = {
        {probePath(), newPath, "true\n"},
        {probePath(), oldPath, "error\n"},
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
    const char *const why =
        "wanprobe: a 32-bit program on a 64-bit kernel before 5.15 cannot read the driver's status word\n";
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
    std::vector<std::string> argv =
        runnerArgv(scenarioPath("dslite"), probeCommand(probePath(), {"wan26"}), {"--timeout", "30"});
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

TEST(Daemon, ServesSeveralClientsAtOnce) {
    // eight probes, each answered after 0.6 s: one after the other would take 4.8 s
    if (!env("WANPROBE_E2E_EMULATOR").empty())
        GTEST_SKIP() << "the shell would run under the emulator";
    // the driver goes into the probes, not into the shell, which may be
    // built for another C library
    Result r = runCommand(scenarioPath("delayed"),
                          {"/bin/sh", "-c",
                           "for i in 1 2 3 4 5 6 7 8; do LD_PRELOAD=\"$WANPROBE_SIM_DRIVER\" \"$0\" wan26 & done; wait",
                           probePath()},
                          Out::Pipe, {"--no-preload"});
    EXPECT_EQ(40u, r.out.size()); // eight lines of "true\n"
    EXPECT_EQ(r.out.find("error"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("false"), std::string::npos) << r.out;
    EXPECT_EQ("8", r.report["bus_connections"]);
    EXPECT_LT(r.seconds, 3.5);
}

// The simulated daemon on its own, on a socket in a fresh folder.
struct StartedDaemon {
    std::string dir, sock;
    pid_t pid = -1;

    explicit StartedDaemon(const std::string &scenario) {
        char tmpl[] = "/tmp/wanprobe-e2e-ubusd.XXXXXX";
        dir = mkdtemp(tmpl);
        sock = dir + "/ubus.sock";
        int ready[2];
        EXPECT_EQ(0, pipe(ready));
        pid = fork();
        if (pid == 0) {
            close(ready[0]);
            std::string fd = std::to_string(ready[1]);
            execl(UBUSD_BIN, UBUSD_BIN, "--socket", sock.c_str(), "--scenario", scenarioPath(scenario).c_str(),
                  "--ready-fd", fd.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        close(ready[1]);
        char c = 0;
        EXPECT_EQ(1, read(ready[0], &c, 1));
        close(ready[0]);
    }
    // SIGTERM; the daemon's exit status
    int stop() {
        kill(pid, SIGTERM);
        int ws = 0;
        waitpid(pid, &ws, 0);
        pid = -1;
        return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    }
    ~StartedDaemon() {
        if (pid > 0)
            stop();
        unlink(sock.c_str());
        rmdir(dir.c_str());
    }
};

TEST(Daemon, ExitsOnTerminateAndRemovesItsSocket) {
    StartedDaemon d("dslite");
    struct stat st;
    EXPECT_EQ(0, stat(d.sock.c_str(), &st));
    EXPECT_EQ(0, d.stop());
    EXPECT_NE(0, stat(d.sock.c_str(), &st));
}

TEST(Daemon, AnswersTheRecordedRunByteForByte) {
    using namespace capture;
    StartedDaemon d("capture");
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", d.sock.c_str());
    ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a));
    auto readN = [fd](size_t n) {
        Bytes got(n);
        size_t have = 0;
        pollfd p{fd, POLLIN, 0};
        while (have < n && poll(&p, 1, 5000) == 1) {
            ssize_t r = read(fd, got.data() + have, n - have);
            if (r <= 0)
                break;
            have += static_cast<size_t>(r);
        }
        got.resize(have);
        return got;
    };
    EXPECT_EQ(kHello, readN(kHello.size()));
    ASSERT_EQ(static_cast<ssize_t>(kLookup.size()), write(fd, kLookup.data(), kLookup.size()));
    EXPECT_EQ(kLookupData + kLookupStatus, readN(kLookupData.size() + kLookupStatus.size()));
    ASSERT_EQ(static_cast<ssize_t>(kInvoke.size()), write(fd, kInvoke.data(), kInvoke.size()));
    EXPECT_EQ(kInvokeData + kInvokeStatus, readN(kInvokeData.size() + kInvokeStatus.size()));
    close(fd);
}

} // namespace
