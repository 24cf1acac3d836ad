// SPDX-License-Identifier: ISC
// The command the run is for: started in a process group of its own with
// the simulated driver preloaded, its output relayed where the runner needs
// to read it, waited for until it ends, times out or the runner is stopped.
#pragma once

#include <csignal>
#include <ctime>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common.h"
#include "options.h"
#include "trace.h"

namespace runner {

class CommandProcess {
  public:
    // What the command's standard output and error are relayed into.
    std::string output;
    std::vector<std::pair<long long, std::string>> errorLines;
    // Why the command did not start, "" when it did, and the status that says so.
    std::string notStarted;
    int notStartedStatus = 0;

    // false when a pipe could not be made
    bool start(const Options &o, const StateFiles &files, bool relayOut, bool relayErr, const sigset_t &orig,
               sim::Trace &trace);
    // Its exit status (124 timed out, 128 + N stopped by signal N); ran: how
    // long it ran, in seconds.
    int wait(const Options &o, const sigset_t &signals, double deadlineLeft, sim::Trace &trace, double *ran);
    // Its whole process group, if it still runs.
    void kill();
    void joinRelays();

  private:
    pid_t child_ = -1;
    std::thread relayOut_, relayErr_;
};

} // namespace runner
