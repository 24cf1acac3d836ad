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

int serve(int argc, char **argv) {
    sim::DaemonOptions o;
    if (!sim::parseDaemonOptions("wanprobe-scripted-ubusd", false, argc, argv, o))
        return usage();
    if (o.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    const std::string &socketPath = o.socket, &scenarioPath = o.scenario, &logPath = o.log, &tracePath = o.trace;
    int readyFd = o.readyFd;
    if (socketPath.empty() || scenarioPath.empty())
        return usage();

    Daemon d;
    std::string err;
    if (!sim::loadScenario(scenarioPath, d.sc, err)) {
        std::fprintf(stderr, "wanprobe-scripted-ubusd: %s\n", sim::printable(err).c_str());
        return 2;
    }
    if (d.sc.busMissing)
        return 0; // a router without a bus daemon: nothing listens
    if (!logPath.empty() && (d.log = std::fopen(logPath.c_str(), "a")) == nullptr) {
        std::perror(logPath.c_str());
        return 1;
    }
    if (!tracePath.empty() && (d.traceFile = std::fopen(tracePath.c_str(), "a")) == nullptr) {
        std::perror(tracePath.c_str());
        return 1;
    }
    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction sa {};
    sa.sa_handler = onStop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof addr.sun_path) {
        std::fprintf(stderr, "wanprobe-scripted-ubusd: socket path too long\n");
        return 1;
    }
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size());
    d.listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    unlink(socketPath.c_str());
    if (d.listenFd < 0 || bind(d.listenFd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0 ||
        listen(d.listenFd, 16) < 0) {
        std::perror("wanprobe-scripted-ubusd: listen");
        if (d.listenFd >= 0)
            close(d.listenFd);
        return 1;
    }
    if (readyFd >= 0) {
        (void)!write(readyFd, "R", 1);
        close(readyFd);
    }
    int rc = d.loop();
    for (auto &kv : d.conns)
        close(kv.second->fd);
    close(d.listenFd);
    unlink(socketPath.c_str());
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
