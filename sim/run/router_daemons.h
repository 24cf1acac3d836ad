// SPDX-License-Identifier: ISC
// The router's own programs as the runner starts and stops them: its bus
// daemon (ubusd), the object server that serves the scenario's objects on
// it, and, where the scenario gives the network configuration, its
// interface service (netifd) in its test mode.
#pragma once

#include <csignal>
#include <string>
#include <vector>

#include "common.h"
#include "options.h"

namespace runner {

// Where the router's programs are, fixed before the namespace.
struct RouterPrograms {
    std::string ubusd, netifd, netifdScripts, tools, libuboxShare, handlers, objectd, prefix;
};

class RouterDaemons {
  public:
    // Starts them and waits, at most the seconds left, for the object
    // server to say the probe's side may begin; false with one line naming
    // the program that failed and its log.
    bool start(const RouterPrograms &p, const std::string &root, const Options &o, const StateFiles &files,
               bool service, const sigset_t &orig, double secondsLeft, std::string &why);
    // One line for the first of them that has ended, "" while all run.
    std::string ended();
    // SIGTERM, then SIGKILL after 2 s, the last started first.
    void stop();
    // the bus daemon's
    pid_t pid() const { return procs_.empty() ? -1 : procs_.front().pid; }

  private:
    struct Proc {
        std::string name, log;
        pid_t pid = -1;
        int status = -1; // its wait status, once it has ended
    };
    std::vector<Proc> procs_;
    std::string root_; // the root they run in

    bool spawn(const std::string &name, const std::string &log, const std::vector<std::string> &args,
               const std::vector<std::string> &env, const sigset_t &orig, int keepFd);
    bool waitFor(int fd, char want, double seconds);
    std::string endedLine(Proc &p);
};

} // namespace runner
