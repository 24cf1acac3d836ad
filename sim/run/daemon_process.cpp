// SPDX-License-Identifier: ISC
#include "daemon_process.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "command_line.h"

namespace runner {

// Forks and execs the bus daemon, then waits for one byte on a pipe whose write end the daemon
// gets by number as --ready-fd. The child's process id stays in pid_ even when start returns
// false. A daemon that came up too late is therefore still there for stop to end and reap.
bool DaemonProcess::start(const std::string &daemonBin, const Options &o, const StateFiles &files, const sigset_t &orig,
                          double secondsLeft, std::string &why) {
    size_t slash = o.socketPath.rfind('/');
    mkdirs(o.socketPath.substr(0, slash));
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        why = "cannot make a pipe";
        return false;
    }
    pid_ = fork();
    if (pid_ == 0) {
        // An exec keeps the signal mask, so the daemon would otherwise inherit the runner's.
        sigprocmask(SIG_SETMASK, &orig, nullptr);
        close(ready[0]);
        int fd = dup(ready[1]); // without close-on-exec
        std::string fdArg = std::to_string(fd);
        std::vector<std::string> args = {daemonBin, "--socket",   o.socketPath, "--scenario", files.scenario,
                                         "--log",   files.busLog, "--ready-fd", fdArg};
        if (o.trace)
            args.insert(args.end(), {"--trace", files.busTrace});
        std::vector<char *> av = sim::execArgv(args);
        execv(av[0], av.data());
        say("cannot start " + daemonBin + ": " + std::strerror(errno));
        _exit(127);
    }
    // With this copy closed, a daemon that dies early ends the pipe: read returns 0 and start
    // fails without waiting out the time.
    close(ready[1]);
    pollfd p{ready[0], POLLIN, 0};
    char c = 0;
    // With 3.5 s left poll gets 3500 ms, with 60 s left 10000. At 0 or below poll is skipped, as a
    // negative timeout would block without end.
    double wait = std::min(10.0, secondsLeft);
    bool up = wait > 0 && poll(&p, 1, static_cast<int>(wait * 1000)) == 1 && read(ready[0], &c, 1) == 1;
    close(ready[0]);
    why = up ? "" : "the simulated bus daemon did not start";
    return up;
}

void DaemonProcess::stop() {
    // kill with 0 or -1 would signal a whole group of processes, not one child.
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    for (int t = 0; t < 2000 && waitpid(pid_, nullptr, WNOHANG) == 0; t++)
        usleep(1000);
    if (kill(pid_, 0) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

} // namespace runner
