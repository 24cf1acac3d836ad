// SPDX-License-Identifier: ISC
#include "options.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common.h"

namespace runner {

namespace {

const char kUsage[] =
    "usage: run [--timeout SEC] [--report FILE] [--driver SO] [--emulator \"CMD ARGS\"] [--socket PATH]\n"
    "           [--signal SIG@MS] [--close-stdin] [--close-stdout] [--close-stderr] [--no-preload]\n"
    "           [--command-status] [--libraries DIR]\n"
    "           [--trace[=FILE]] [--kernel \"MACHINE RELEASE [BITS]\"] [--no-inet] SCENARIO -- COMMAND [ARG...]\n"
    "Runs COMMAND inside the simulated router that SCENARIO describes; exits with COMMAND's status\n"
    "(124 timed out, 125 the case could not be set up, 126 COMMAND cannot run, 127 COMMAND not found;\n"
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
    size_t at = s.find('@');
    if (at == std::string::npos)
        return false;
    std::string name = s.substr(0, at);
    const struct {
        const char *name;
        int sig;
    } names[] = {{"TERM", SIGTERM}, {"INT", SIGINT}, {"HUP", SIGHUP}, {"KILL", SIGKILL}, {"USR1", SIGUSR1}};
    *sig = 0;
    for (auto &n : names)
        if (name == n.name || name == std::string("SIG") + n.name)
            *sig = n.sig;
    char *end = nullptr;
    long v = std::strtol(s.c_str() + at + 1, &end, 10);
    *ms = static_cast<int>(v);
    return *sig != 0 && end != s.c_str() + at + 1 && *end == '\0' && v >= 0 && v <= 86400000;
}

// An option that takes a value: the value, or a stop naming the option.
const char *valueOf(int argc, char **argv, int &i) {
    if (i + 1 >= argc)
        die(std::string(argv[i]) + " needs a value; run --help gives the usage");
    return argv[++i];
}

} // namespace

// The options; -1 to go on, else the exit status.
int parseOptions(int argc, char **argv, Options &o) {
    int i = 1;
    for (; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--") {
            i++;
            break;
        }
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--close-stdin" || a == "--close-stdout" || a == "--close-stderr")
            (a == "--close-stdin" ? o.closeStdin : a == "--close-stdout" ? o.closeStdout : o.closeStderr) = true;
        else if (a == "--no-preload")
            o.preload = false;
        else if (a == "--no-inet")
            o.noInet = true;
        else if (a == "--command-status")
            o.commandStatus = true;
        else if (a == "--trace" || a.rfind("--trace=", 0) == 0) {
            o.trace = true;
            o.traceFile = a.size() > 8 ? a.substr(8) : "";
            if (a == "--trace=")
                die("--trace= needs a file name; run --help gives the usage");
        } else if (a == "--timeout") {
            const char *v = valueOf(argc, argv, i);
            char *end = nullptr;
            o.timeoutSec = std::strtod(v, &end);
            if (end == v || *end != '\0' || !(o.timeoutSec > 0 && o.timeoutSec < 1e6))
                die(std::string("--timeout takes a number of seconds above 0, not '") + v + "'");
        } else if (a == "--report")
            o.report = valueOf(argc, argv, i);
        else if (a == "--driver")
            o.driver = valueOf(argc, argv, i);
        else if (a == "--emulator")
            o.emulator = valueOf(argc, argv, i);
        else if (a == "--libraries")
            o.libraries = valueOf(argc, argv, i);
        else if (a == "--socket")
            o.socketPath = valueOf(argc, argv, i);
        else if (a == "--kernel")
            o.kernel = valueOf(argc, argv, i);
        else if (a == "--signal") {
            const char *v = valueOf(argc, argv, i);
            if (!parseSignal(v, &o.signalNo, &o.signalMs))
                die(std::string("--signal takes SIG@MS (TERM, INT, HUP, KILL or USR1), not '") + v + "'");
        } else if (a.size() > 1 && a[0] == '-')
            die("unknown option '" + a + "'; run --help gives the usage");
        else if (o.scenarioPath.empty())
            o.scenarioPath = a;
        else
            die("one scenario only, then -- and the command: '" + a + "'; run --help gives the usage");
    }
    if (o.scenarioPath.empty() || i >= argc)
        return usage();
    if (o.socketPath.rfind("/var/run/", 0) != 0 || o.socketPath.find("/../") != std::string::npos)
        die("the socket must be under /var/run: " + o.socketPath);
    o.command.assign(argv + i, argv + argc);
    return -1;
}

} // namespace runner
