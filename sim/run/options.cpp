// SPDX-License-Identifier: ISC
#include "options.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <getopt.h>

#include "common.h"

namespace runner {

namespace {

// Turns the runner's command line into an Options object. parseOptions lets getopt_long walk the
// leading options and hands each to takeOption, which writes it into the object, so a repeated
// option replaces the earlier value. What remains must be one scenario, "--" and a command. A
// malformed value ends the process through die, while help and usage errors come back as an exit
// status; both kinds of error give 125. The object is complete only when parseOptions returns -1.
const char kUsage[] =
    "usage: run [--timeout SEC] [--report FILE] [--driver SO] [--emulator \"CMD ARGS\"] [--socket PATH]\n"
    "           [--signal SIG@MS] [--close-stdin] [--close-stdout] [--close-stderr] [--no-preload]\n"
    "           [--command-status] [--libraries DIR]\n"
    "           [--trace[=FILE]] [--kernel \"MACHINE RELEASE [BITS]\"] [--no-inet] SCENARIO -- COMMAND [ARG...]\n"
    "Runs COMMAND inside the simulated router that SCENARIO describes; exits with COMMAND's status\n"
    "(124 timed out, 125 the case could not be set up, or a scenario without an expect line; 126 COMMAND\n"
    "cannot run, 127 COMMAND not found;\n"
    "with an expect line for the interface asked,\n"
    "0 as expected and 1 not; 3 when the scenario expects answers for other interfaces only;\n"
    "125 also when the report or the trace cannot be written;\n"
    "--command-status: COMMAND's status, whatever the scenario expects).\n"
    "--libraries DIR: COMMAND's shared libraries are looked for in DIR first (a staging folder's usr/lib).\n";

int usage() {
    std::fputs(kUsage, stderr);
    return 125;
}

// "TERM@1000": the signal and its delay in milliseconds
bool parseSignal(const std::string &s, int *sig, int *ms) {
    // For "TERM@1000" at is 4: the name is the first four characters and the number starts at
    // index 5.
    size_t at = s.find('@');
    if (at == std::string::npos)
        return false;
    std::string name = s.substr(0, at);
    const struct {
        const char *name;
        int sig;
    } names[] = {{"TERM", SIGTERM}, {"INT", SIGINT}, {"HUP", SIGHUP}, {"KILL", SIGKILL}, {"USR1", SIGUSR1}};
    *sig = 0;
    // "TERM" and "SIGTERM" both match; an unknown name leaves *sig at 0, which the return below
    // refuses.
    for (auto &n : names)
        if (name == n.name || name == std::string("SIG") + n.name)
            *sig = n.sig;
    char *end = nullptr;
    long v = std::strtol(s.c_str() + at + 1, &end, 10);
    *ms = static_cast<int>(v);
    // Refuses "TERM@" (no digits), "TERM@10x" (text left over) and delays outside 0 to 86400000
    // ms, which is 24 hours. The range is tested on the long, so a value cut short by the cast to
    // int cannot pass. The outputs are written either way and count only when this is true.
    return *sig != 0 && end != s.c_str() + at + 1 && *end == '\0' && v >= 0 && v <= 86400000;
}

// What a usage error prints after getopt's own line.
int usageError() {
    std::fputs("usage: run [OPTION...] SCENARIO -- COMMAND [ARG...]; run --help gives the options\n", stderr);
    return 125;
}

// Starting above every character value keeps these codes apart from 'h' and from getopt's '?'.
enum {
    kTimeout = 256,
    kReport,
    kDriver,
    kEmulator,
    kSocket,
    kSignal,
    kCloseStdin,
    kCloseStdout,
    kCloseStderr,
    kNoPreload,
    kCommandStatus,
    kLibraries,
    kTrace,
    kKernel,
    kNoInet,
};

// A null third field makes getopt_long return the fourth. trace takes its value only as
// --trace=FILE; in "--trace FILE" the second word is read as the scenario.
const struct option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"timeout", required_argument, nullptr, kTimeout},
    {"report", required_argument, nullptr, kReport},
    {"driver", required_argument, nullptr, kDriver},
    {"emulator", required_argument, nullptr, kEmulator},
    {"socket", required_argument, nullptr, kSocket},
    {"signal", required_argument, nullptr, kSignal},
    {"close-stdin", no_argument, nullptr, kCloseStdin},
    {"close-stdout", no_argument, nullptr, kCloseStdout},
    {"close-stderr", no_argument, nullptr, kCloseStderr},
    {"no-preload", no_argument, nullptr, kNoPreload},
    {"command-status", no_argument, nullptr, kCommandStatus},
    {"libraries", required_argument, nullptr, kLibraries},
    {"trace", optional_argument, nullptr, kTrace},
    {"kernel", required_argument, nullptr, kKernel},
    {"no-inet", no_argument, nullptr, kNoInet},
    {nullptr, 0, nullptr, 0},
};

// One option and its value into o.
void takeOption(int c, const char *v, Options &o) {
    switch (c) {
    case kTimeout: {
        char *end = nullptr;
        o.timeoutSec = std::strtod(v, &end);
        // Written as a negated range so that "nan", which strtod accepts, is refused: its
        // comparisons are false. "inf" fails the upper limit.
        if (end == v || *end != '\0' || !(o.timeoutSec > 0 && o.timeoutSec < 1e6))
            die(std::string("--timeout takes a number of seconds above 0, not '") + v + "'");
        break;
    }
    case kSignal:
        if (!parseSignal(v, &o.signalNo, &o.signalMs))
            die(std::string("--signal takes SIG@MS (TERM, INT, HUP, KILL or USR1), not '") + v + "'");
        break;
    case kTrace:
        // A bare --trace gives a null v, --trace= an empty string; only the second is an error.
        if (v != nullptr && *v == '\0')
            die("--trace= needs a file name; run --help gives the usage");
        o.trace = true;
        o.traceFile = v != nullptr ? v : "";
        break;
    // The chained ?: yields the member itself, so one assignment serves all six. kKernel has no
    // test of its own: an option added to these cases without an arm would overwrite o.kernel.
    case kReport:
    case kDriver:
    case kEmulator:
    case kSocket:
    case kLibraries:
    case kKernel:
        (c == kReport      ? o.report
         : c == kDriver    ? o.driver
         : c == kEmulator  ? o.emulator
         : c == kSocket    ? o.socketPath
         : c == kLibraries ? o.libraries
                           : o.kernel) = v;
        break;
    case kNoPreload:
        o.preload = false;
        break;
    // kCommandStatus is what remains after the four tests, so a new option without a case of its
    // own would set commandStatus.
    default: // the other flags
        (c == kCloseStdin    ? o.closeStdin
         : c == kCloseStdout ? o.closeStdout
         : c == kCloseStderr ? o.closeStderr
         : c == kNoInet      ? o.noInet
                             : o.commandStatus) = true;
        break;
    }
}

} // namespace

// The options, then SCENARIO -- COMMAND; -1 to go on, else the exit status.
int parseOptions(int argc, char **argv, Options &o) {
    // getopt names the program by argv[0]: the runner's name, whatever path ran it
    char *self = argv[0];
    argv[0] = const_cast<char *>("run");
    optind = 1;
    int c;
    bool bad = false, help = false;
    // '+': the options come first; what follows the scenario is the command's
    while (!bad && !help && (c = getopt_long(argc, argv, "+h", kLongOptions, nullptr)) != -1) {
        // getopt_long has already printed what was wrong, so usageError adds only the short usage
        // line.
        if (c == '?')
            bad = true;
        else if (c == 'h')
            help = true;
        else
            takeOption(c, optarg, o);
    }
    argv[0] = self;
    // Help that was asked for goes to stdout with status 0, unlike usage(), which writes the same
    // text to stderr and gives 125.
    if (help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (bad)
        return usageError();
    int i = optind;
    // getopt took a "--" right after the options: no scenario before the command
    bool noScenario = i > 1 && std::strcmp(argv[i - 1], "--") == 0;
    // In "run a.scn -- ls -l" i is 1 here; the scenario is taken and i moves to 2, the "--".
    if (!noScenario && i < argc)
        o.scenarioPath = argv[i++];
    if (i < argc && std::strcmp(argv[i], "--") != 0)
        die(std::string("one scenario only, then -- and the command: '") + argv[i] + "'; run --help gives the usage");
    // The second test catches both a missing "--" and one with nothing after it.
    if (o.scenarioPath.empty() || i + 1 >= argc)
        return usage();
    // rfind with position 0 only tests the beginning. The check runs whether or not --socket was
    // given, and it guarantees the slash at which DaemonProcess::start splits the path.
    if (o.socketPath.rfind("/var/run/", 0) != 0 || o.socketPath.find("/../") != std::string::npos)
        die("the socket must be under /var/run: " + o.socketPath);
    // i is at the "--", and the check above left at least one word after it, so command is not
    // empty when -1 is returned.
    o.command.assign(argv + i + 1, argv + argc);
    return -1;
}

} // namespace runner
