// SPDX-License-Identifier: ISC
#include "daemon_options.h"

#include <cstdio>
#include <cstdlib>

#include <getopt.h>

#include "printable.h"

namespace sim {

namespace {

// The first four values double as indexes into the paths array in take(), so SOCKET, SCENARIO, LOG
// and TRACE must stay first and in that order.
enum { SOCKET, SCENARIO, LOG, TRACE, READY_FD, HELP, SERVICE };

// SERVICE stays the last real row, because the table below copies rows 0 to 5 by position; the row
// of zeros ends the table for getopt_long.
const struct option kOptions[] = {
    {"socket", required_argument, nullptr, SOCKET},     {"scenario", required_argument, nullptr, SCENARIO},
    {"log", required_argument, nullptr, LOG},           {"trace", required_argument, nullptr, TRACE},
    {"ready-fd", required_argument, nullptr, READY_FD}, {"help", no_argument, nullptr, HELP},
    {"service", required_argument, nullptr, SERVICE},   {nullptr, 0, nullptr, 0},
};
// the same without its --service
const struct option kOptionsWithoutService[] = {
    kOptions[0], kOptions[1], kOptions[2], kOptions[3], kOptions[4], kOptions[5], {nullptr, 0, nullptr, 0},
};

void take(int c, DaemonOptions &o) {
    std::string *paths[] = {&o.socket, &o.scenario, &o.log, &o.trace};
    if (c == HELP)
        o.help = true;
    else if (c == READY_FD)
        o.readyFd = std::atoi(optarg);
    else if (c == SERVICE)
        o.service = optarg;
    else
        *paths[c] = optarg;
}

} // namespace

bool parseDaemonOptions(const char *name, bool withService, int argc, char **argv, DaemonOptions &o) {
    // getopt names the program by argv[0]
    char *self = argv[0];
    argv[0] = const_cast<char *>(name);
    int c;
    bool ok = true;
    // The empty short-option string leaves long options alone. On '?' getopt_long has already
    // printed its complaint, using the name put in argv[0], so the loop just stops.
    while (ok && (c = getopt_long(argc, argv, "", withService ? kOptions : kOptionsWithoutService, nullptr)) != -1) {
        if (c == '?')
            ok = false;
        else
            take(c, o);
    }
    argv[0] = self;
    // optind now stands at the first word that no option took, so a stray word fails the parse.
    if (ok && optind < argc) {
        std::fprintf(stderr, "%s: not an option: '%s'\n", name, printable(argv[optind]).c_str());
        ok = false;
    }
    return ok;
}

} // namespace sim
