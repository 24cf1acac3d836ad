// SPDX-License-Identifier: ISC
// Simulated bus daemon: the server side of the bus protocol, answering
// LOOKUP and INVOKE for the objects of a scenario, with scripted faults.
//   wanprobe-ubusd --socket PATH --scenario FILE [--log FILE] [--trace FILE] [--ready-fd N]
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include <getopt.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "daemon.h"
#include "printable.h"

namespace ubusd {

// This is the type that the language lets a signal handler write while the main flow reads it; the
// handler does nothing else.
volatile sig_atomic_t stopRequested = 0;

namespace {

void onStop(int) {
    stopRequested = 1;
}

const char kUsage[] =
    "usage: wanprobe-ubusd --socket PATH --scenario FILE [--log FILE] [--trace FILE] [--ready-fd N]\n";

int usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

// The options, in getopt's forms (--opt VALUE, --opt=VALUE); false on a
// bad one, which getopt names.
bool parseOptions(int argc, char **argv, std::string *paths, int *readyFd, bool *help) {
    static const struct option longOptions[] = {
        {"socket", required_argument, nullptr, 0},
        {"scenario", required_argument, nullptr, 1},
        {"log", required_argument, nullptr, 2},
        {"trace", required_argument, nullptr, 3},
        {"ready-fd", required_argument, nullptr, 4},
        {"help", no_argument, nullptr, 5},
        {nullptr, 0, nullptr, 0},
    };
    // getopt names the program by argv[0]: the daemon's name, whatever path ran it
    char *self = argv[0];
    argv[0] = const_cast<char *>("wanprobe-ubusd");
    int c;
    while ((c = getopt_long(argc, argv, "", longOptions, nullptr)) != -1) {
        if (c == '?') {
            argv[0] = self;
            return false;
        }
        if (c == 5)
            *help = true;
        else if (c == 4)
            *readyFd = std::atoi(optarg);
        else
            paths[c] = optarg;
    }
    argv[0] = self;
    if (optind < argc) {
        std::fprintf(stderr, "wanprobe-ubusd: not an option: '%s'\n", sim::printable(argv[optind]).c_str());
        return false;
    }
    return true;
}

int serve(int argc, char **argv) {
    std::string paths[4]; // socket, scenario, log, trace
    int readyFd = -1;
    bool help = false;
    if (!parseOptions(argc, argv, paths, &readyFd, &help))
        return usage();
    if (help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    const std::string &socketPath = paths[0], &scenarioPath = paths[1], &logPath = paths[2], &tracePath = paths[3];
    if (socketPath.empty() || scenarioPath.empty())
        return usage();

    Daemon d;
    std::string err;
    if (!sim::loadScenario(scenarioPath, d.sc, err)) {
        std::fprintf(stderr, "wanprobe-ubusd: %s\n", sim::printable(err).c_str());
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
        std::fprintf(stderr, "wanprobe-ubusd: socket path too long\n");
        return 1;
    }
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size());
    d.listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    unlink(socketPath.c_str());
    if (d.listenFd < 0 || bind(d.listenFd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0 ||
        listen(d.listenFd, 16) < 0) {
        std::perror("wanprobe-ubusd: listen");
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
        // An exception from the standard library, such as a failed allocation, becomes a message
        // and exit code 1 instead of an abort.
        return ubusd::serve(argc, argv);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "wanprobe-ubusd: stopped: %s\n", e.what());
        return 1;
    }
}
