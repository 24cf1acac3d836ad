// SPDX-License-Identifier: ISC
#include "router_daemons.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "command_line.h"
#include "printable.h"

namespace runner {

namespace {

// the descriptor the object server says it is ready on
constexpr int kReadyFd = 9;

std::string lastLine(const std::string &path) {
    std::ifstream in(path);
    std::string line, last;
    while (std::getline(in, line))
        if (!line.empty())
            last = line;
    if (last.empty())
        return "nothing";
    return sim::printable(last.substr(0, 200));
}

} // namespace

bool RouterDaemons::spawn(const std::string &name, const std::string &log, const std::vector<std::string> &args,
                          const std::vector<std::string> &env, const sigset_t &orig, int keepFd) {
    pid_t pid = fork();
    if (pid == 0) {
        sigprocmask(SIG_SETMASK, &orig, nullptr);
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (out < 0 || in < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0)
            _exit(127);
        if (keepFd >= 0 && dup2(keepFd, kReadyFd) < 0)
            _exit(127);
        for (const std::string &e : env)
            putenv(const_cast<char *>(e.c_str()));
        if (!root_.empty() && (chroot(root_.c_str()) != 0 || chdir("/") != 0)) {
            std::string m = "cannot enter the router's root " + root_ + ": " + std::strerror(errno) + "\n";
            (void)!write(2, m.data(), m.size());
            _exit(127);
        }
        std::vector<char *> av = sim::execArgv(args);
        execv(av[0], av.data());
        std::string m = "cannot start " + args[0] + ": " + std::strerror(errno) + "\n";
        (void)!write(2, m.data(), m.size());
        _exit(127);
    }
    if (pid < 0)
        return false;
    procs_.push_back({name, log, pid, -1});
    return true;
}

// A program that ends meanwhile ends the wait at once.
bool RouterDaemons::waitFor(int fd, char want, double seconds) {
    pollfd p{fd, POLLIN, 0};
    char c = 0;
    for (int ms = static_cast<int>(std::max(0.0, seconds) * 1000); ms > 0 && ended().empty(); ms -= 20)
        if (poll(&p, 1, std::min(ms, 20)) == 1)
            return read(fd, &c, 1) == 1 && c == want;
    return false;
}

bool RouterDaemons::start(const RouterPrograms &p, const std::string &root, const Options &o, const StateFiles &files,
                          bool service, const sigset_t &orig, double secondsLeft, std::string &why) {
    root_ = root;
    mkdirs(o.socketPath.substr(0, o.socketPath.rfind('/')));
    mkdirs(files.aclDir);
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        why = "cannot make a pipe";
        return false;
    }
    struct timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    // its access rules from an empty folder of the run's, never the machine's
    spawn("the router's bus daemon ubusd", files.ubusdLog, {p.ubusd, "-s", o.socketPath, "-A", files.aclDir}, {}, orig,
          -1);
    std::vector<std::string> args = {p.objectd,    "--socket",     o.socketPath,
                                     "--scenario", files.scenario, "--log",
                                     files.busLog, "--ready-fd",   std::to_string(kReadyFd)};
    if (o.trace)
        args.insert(args.end(), {"--trace", files.busTrace});
    if (service)
        args.insert(args.end(), {"--service", files.serviceObjects});
    spawn("the object server wanprobe-objectd", files.objectdLog, args, {}, orig, ready[1]);
    close(ready[1]);
    double wait = std::min(30.0, secondsLeft);
    bool up = waitFor(ready[0], 'R', wait - since(t0));
    if (up && service) {
        // its handlers find the router's scripts and commands, and the run's files
        spawn("the router's interface service netifd", files.netifdLog,
              {p.netifd, "-s", o.socketPath, "-c", "/etc/config", "-p", p.handlers, "-h", "/bin/true", "-r",
               files.resolv, "-l", "2"},
              {"NETIFD_MAIN_DIR=" + p.netifdScripts, "PATH=" + p.tools + ":/usr/sbin:/usr/bin:/sbin:/bin"}, orig, -1);
    }
    up = up && waitFor(ready[0], 'P', wait - since(t0));
    close(ready[0]);
    if (up)
        return true;
    why = ended();
    if (why.empty())
        why = "the router's programs were not ready within " + std::to_string(static_cast<int>(wait)) + " s";
    return false;
}

std::string RouterDaemons::endedLine(Proc &p) {
    std::string how = WIFEXITED(p.status) ? "exited with status " + std::to_string(WEXITSTATUS(p.status))
                                          : "was stopped by signal " + std::to_string(WTERMSIG(p.status));
    std::string log = p.log.substr(p.log.rfind('/') + 1);
    return p.name + " " + how + "; its log (" + log + "): " + lastLine(p.log);
}

std::string RouterDaemons::ended() {
    for (Proc &p : procs_) {
        if (p.status < 0 && waitpid(p.pid, &p.status, WNOHANG) != p.pid)
            p.status = -1;
        if (p.status >= 0)
            return endedLine(p);
    }
    return "";
}

void RouterDaemons::stop() {
    // the last started first: the object server reads what the daemon's
    // monitor still holds before the daemon goes
    for (auto it = procs_.rbegin(); it != procs_.rend(); ++it) {
        if (it->status >= 0)
            continue;
        kill(it->pid, SIGTERM);
        for (int t = 0; t < 2000 && waitpid(it->pid, &it->status, WNOHANG) == 0; t++)
            usleep(1000);
        if (kill(it->pid, 0) == 0) {
            kill(it->pid, SIGKILL);
            waitpid(it->pid, &it->status, 0);
        }
    }
}

} // namespace runner
