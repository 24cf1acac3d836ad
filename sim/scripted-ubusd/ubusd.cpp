// SPDX-License-Identifier: ISC
// Simulated bus daemon: the server side of the bus protocol, answering
// LOOKUP and INVOKE for the objects of a scenario, with scripted faults.
//   wanprobe-scripted-ubusd --socket PATH --scenario FILE [--log FILE] [--trace FILE] [--ready-fd N]
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "daemon.h"
#include "daemon_options.h"
#include "printable.h"

namespace ubusd {

volatile sig_atomic_t stopRequested = 0;

namespace {

void onStop(int) {
    stopRequested = 1;
}

const char kUsage[] =
    "usage: wanprobe-scripted-ubusd --socket PATH --scenario FILE [--log FILE] [--trace FILE] [--ready-fd N]\n";

int usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

// Its log and trace files, appended to; false when one cannot be opened.
bool openFiles(const sim::DaemonOptions &o, Daemon &d) {
    if (!o.log.empty() && (d.log = std::fopen(o.log.c_str(), "a")) == nullptr) {
        std::perror(o.log.c_str());
        return false;
    }
    if (!o.trace.empty() && (d.traceFile = std::fopen(o.trace.c_str(), "a")) == nullptr) {
        std::perror(o.trace.c_str());
        return false;
    }
    return true;
}

void takeSignals() {
    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction sa {};
    sa.sa_handler = onStop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
}

// The listening socket at PATH, in d.listenFd; false, said why, when it
// cannot be made.
bool listenAt(const std::string &path, Daemon &d) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        std::fprintf(stderr, "wanprobe-scripted-ubusd: socket path too long\n");
        return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    d.listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    unlink(path.c_str());
    if (d.listenFd < 0 || bind(d.listenFd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0 ||
        listen(d.listenFd, 16) < 0) {
        std::perror("wanprobe-scripted-ubusd: listen");
        if (d.listenFd >= 0)
            close(d.listenFd);
        return false;
    }
    return true;
}

int serve(int argc, char **argv) {
    sim::DaemonOptions o;
    if (!sim::parseDaemonOptions("wanprobe-scripted-ubusd", false, argc, argv, o))
        return usage();
    if (o.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (o.socket.empty() || o.scenario.empty())
        return usage();
    Daemon d;
    std::string err;
    if (!sim::loadScenario(o.scenario, d.sc, err)) {
        std::fprintf(stderr, "wanprobe-scripted-ubusd: %s\n", sim::printable(err).c_str());
        return 2;
    }
    if (d.sc.busMissing)
        return 0; // a router without a bus daemon: nothing listens
    if (!openFiles(o, d))
        return 1;
    takeSignals();
    if (!listenAt(o.socket, d))
        return 1;
    if (o.readyFd >= 0) {
        (void)!write(o.readyFd, "R", 1);
        close(o.readyFd);
    }
    int rc = d.loop();
    for (auto &kv : d.conns)
        close(kv.second->fd);
    close(d.listenFd);
    unlink(o.socket.c_str());
    return rc;
}

} // namespace

} // namespace ubusd

int main(int argc, char **argv) {
    try {
        return ubusd::serve(argc, argv);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "wanprobe-scripted-ubusd: stopped: %s\n", e.what());
        return 1;
    }
}
