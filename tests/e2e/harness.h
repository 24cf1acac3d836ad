// SPDX-License-Identifier: ISC
// The real wanprobe binary against the simulated router: the runner driven
// from the tests, and what the tests share.
// Environment overrides, for other builds of the probe:
//   WANPROBE_E2E_PROBE     probe binary (default: this build's)
//   WANPROBE_E2E_DRIVER    simulated driver to preload (default: the runner's)
//   WANPROBE_E2E_EMULATOR  user-mode emulator command line, e.g. "qemu-mips -L /usr/mips-linux-gnu"
//   WANPROBE_E2E_WRAPPER   command put before the probe, e.g. valgrind
//   WANPROBE_E2E_LIBC      the probe's C library when it is not glibc, e.g. musl
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <pwd.h>
#include <sys/types.h>

#include "decision.h"

namespace e2e {

std::string env(const char *name, const std::string &fallback = "");

enum class Out { Pipe, BrokenPipe };

struct Result {
    std::string out, err;
    int status = -1;
    double seconds = 0;    // wall-clock: a hang guard's, or a timed row's
    double cpuSeconds = 0; // the runner's and its children's, a machine's load aside
    long maxRssKib = 0;    // the runner's peak, and its children's
    std::map<std::string, std::string> report;
};

std::string probePath();

// The runner's command line: its options, this build's driver and emulator
// where they are set, the scenario, then the command.
std::vector<std::string> runnerArgv(const std::string &scenario, const std::vector<std::string> &command,
                                    const std::vector<std::string> &options);

// Whose exit status a run gives: the command's, or with an expect line for
// the interface asked, the runner's verdict on it.
enum class Status { Command, Verdict };

// Runs command through the runner on a scenario file; runnerArgs go to the
// runner (a shorter --timeout, --signal, ...); as, when not 0, is the user
// the runner runs as (the test runs as root).
Result runCommand(const std::string &scenario, const std::vector<std::string> &command, Out mode = Out::Pipe,
                  const std::vector<std::string> &runnerArgs = {}, Status status = Status::Command, uid_t as = 0);

// This process as the user, with no other groups; false when the kernel
// refuses (the caller is not root).
bool becomeUser(const passwd *user);

// A probe binary with its arguments, behind the wrapper if one is set.
std::vector<std::string> probeCommand(const std::string &probe, const std::vector<std::string> &args);

// Runs this build's probe (or the one under test) with args.
Result runProbe(const std::string &scenario, const std::vector<std::string> &args, Out mode = Out::Pipe,
                const std::vector<std::string> &runnerArgs = {});

// The probe asked about iface on a scenario that says what it must answer:
// the runner's verdict, 0 when it answered so.
Result replay(const std::string &scenario, const std::string &iface, const std::vector<std::string> &runnerArgs = {});

std::string scenarioPath(const std::string &name);

std::string readFile(const std::string &path);

// A file of the text given, in the build folder, removed with the object.
struct TextFile {
    std::string path;
    explicit TextFile(const std::string &text, const char *name = "e2e-hostile.XXXXXX");
    ~TextFile();
};

// Scenarios too large or too binary to keep as files.
struct GeneratedScenario {
    std::string path;
    GeneratedScenario(const std::string &config, const std::string &objects, const std::string &top = "");
    ~GeneratedScenario();
};

// A folder of busybox's applets, as a router's shell and tools are, and of
// links to the router's own commands: ubus, uci, the probe and the
// capture's statusword, each unless left out.
struct RouterTools {
    std::string dir;
    explicit RouterTools(const std::vector<std::string> &without = {});
    ~RouterTools();
    // the capture run on a scenario with only these tools on the PATH
    Result capture(const std::string &scenario, const std::vector<std::string> &args, const std::string &shell = "sh",
                   const std::vector<std::string> &runnerArgs = {}) const;
};

// A command that refused, as the capture refuses: exit status 1, nothing
// on standard output, and the one line given on standard error. For
// EXPECT_TRUE, so that a failure names the case's own line.
testing::AssertionResult refused(const Result &r, const std::string &line);

// The probe under test is another build's, or runs behind a wrapper: the
// host tools of this build do not run with it.
bool hostToolsOnly();

enum Check { ANY = -1, NONE = 0, SOME = 1 };

const char kTrue[] = "true", kFalse[] = "false", kError[] = "error";
// The status call's 3 s time-out, and the run's 10 s bound, as measured
// from outside the runner: room above for a busy machine, none below.
const double kStatusMin = sim::kStatusTimeoutMs / 1000.0, kStatusMax = kStatusMin + 0.8,
             kBoundMin = sim::kRunBoundMs / 1000.0, kBoundMax = kBoundMin + 0.8;
const char *const kNoErr = "";
// A scenario's end for the untrusted and masking tests: the internet object
// answers with the protocol dslite, and wan26's word has bit 26 set.
const char kReply[] =
    "[object network.interface.internet]\nreply {\"proto\": \"dslite\"}\n[driver]\nwan26 0x04000000\n";

} // namespace e2e
