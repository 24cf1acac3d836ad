// SPDX-License-Identifier: ISC
// The simulated bus daemon as the runner starts and stops it.
#pragma once

#include <csignal>
#include <string>

#include "common.h"
#include "options.h"

namespace runner {

class DaemonProcess {
  public:
    // Starts the daemon on the scenario's copy and waits, at most the
    // seconds left, for it to listen; false with why when it does not.
    bool start(const std::string &daemonBin, const Options &o, const StateFiles &files, const sigset_t &orig,
               double secondsLeft, std::string &why);
    // SIGTERM, then SIGKILL after 2 s.
    void stop();
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
};

} // namespace runner
