// SPDX-License-Identifier: ISC
// The command line the simulated router's daemons share.
#pragma once

#include <string>

namespace sim {

struct DaemonOptions {
    std::string socket, scenario, log, trace;
    std::string service; // the object server's alone
    int readyFd = -1;
    bool help = false;
};

// --socket, --scenario, --log, --trace, --ready-fd and --help (and
// --service where withService), in getopt's forms (--opt VALUE,
// --opt=VALUE); false on a bad one, which is named on standard error as
// the daemon NAME says it, whatever path ran it.
bool parseDaemonOptions(const char *name, bool withService, int argc, char **argv, DaemonOptions &o);

} // namespace sim
