// SPDX-License-Identifier: ISC
// The runner's command line.
#pragma once

#include <string>
#include <vector>

#include "wire.h"

namespace runner {

struct Options {
    double timeoutSec = 30;
    std::string report, driver, emulator, scenarioPath, socketPath = wire::kDefaultSocket, kernel;
    std::string libraries; // where the command's shared libraries are, as a staging folder holds them
    bool trace = false;
    std::string traceFile; // empty: standard error
    int signalNo = 0, signalMs = 0;
    bool closeStdin = false, closeStdout = false, closeStderr = false, preload = true, noInet = false;
    bool commandStatus = false; // the command's exit status, whatever the scenario expects
    std::vector<std::string> command;
};

// The options into o; -1 to go on, else the exit status (--help, a usage
// error). A bad option or value stops the run in one line.
int parseOptions(int argc, char **argv, Options &o);

} // namespace runner
