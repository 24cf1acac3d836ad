// SPDX-License-Identifier: ISC
// The object server: serves a scenario's objects on the router's own bus
// daemon, through the router's libubus, and writes the trace's bus events
// from what the daemon's monitor reports.
//   wanprobe-objectd --socket PATH --scenario FILE [--log FILE] [--trace FILE]
//                    [--service FILE] [--ready-fd N]
// It writes "R" to the ready descriptor once its objects are registered,
// and "P" once the probe's side begins: with --service, after the router's
// interface service has put its objects on the bus, what each answers
// written to FILE as a scenario's objects.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include <getopt.h>
#include <unistd.h>

#include "objectd.h"
#include "printable.h"

namespace objectd {

namespace {

const char kUsage[] = "usage: wanprobe-objectd --socket PATH --scenario FILE [--log FILE] [--trace FILE] "
                      "[--service FILE] [--ready-fd N]\n";

// the one server of the process, which the library's callbacks reach
Server server;

void onMonitor(ubus_context *, uint32_t seq, blob_attr *msg) {
    server.monitored(seq, msg);
}

void onLost(ubus_context *) {
    uloop_end(); // the daemon went: nothing more to serve
}

// The options, in getopt's forms; false on a bad one, which getopt names.
bool parseOptions(int argc, char **argv, std::string *paths, int *readyFd, bool *help) {
    static const struct option longOptions[] = {
        {"socket", required_argument, nullptr, 0},  {"scenario", required_argument, nullptr, 1},
        {"log", required_argument, nullptr, 2},     {"trace", required_argument, nullptr, 3},
        {"service", required_argument, nullptr, 4}, {"ready-fd", required_argument, nullptr, 5},
        {"help", no_argument, nullptr, 6},          {nullptr, 0, nullptr, 0},
    };
    char *self = argv[0];
    argv[0] = const_cast<char *>("wanprobe-objectd");
    int c;
    while ((c = getopt_long(argc, argv, "", longOptions, nullptr)) != -1) {
        if (c == '?') {
            argv[0] = self;
            return false;
        }
        if (c == 6)
            *help = true;
        else if (c == 5)
            *readyFd = std::atoi(optarg);
        else
            paths[c] = optarg;
    }
    argv[0] = self;
    if (optind < argc) {
        std::fprintf(stderr, "wanprobe-objectd: not an option: '%s'\n", sim::printable(argv[optind]).c_str());
        return false;
    }
    return true;
}

// The daemon may still be starting: its socket is tried for up to 5 s.
// The library's loop, which a try runs, takes SIGTERM as its end.
ubus_context *connectTo(const std::string &socket) {
    for (int i = 0; i < 250 && !uloop_cancelled; i++) {
        if (ubus_context *ctx = ubus_connect(socket.c_str()))
            return ctx;
        usleep(20000);
    }
    return nullptr;
}

int fail(const std::string &why) {
    std::fprintf(stderr, "wanprobe-objectd: %s\n", sim::printable(why).c_str());
    return 1;
}

bool openAppend(const std::string &path, FILE **f) {
    return path.empty() || (*f = std::fopen(path.c_str(), "a")) != nullptr;
}

int run(int argc, char **argv) {
    std::string paths[5]; // socket, scenario, log, trace, service
    int readyFd = -1;
    bool help = false;
    if (!parseOptions(argc, argv, paths, &readyFd, &help))
        return std::fputs(kUsage, stderr), 2;
    if (help)
        return std::fputs(kUsage, stdout), 0;
    if (paths[0].empty() || paths[1].empty())
        return std::fputs(kUsage, stderr), 2;
    Server &s = server;
    std::string err;
    if (!sim::loadScenario(paths[1], s.sc, err))
        return fail(err);
    if (!openAppend(paths[2], &s.log) || !openAppend(paths[3], &s.traceFile))
        return fail("cannot open its log or trace: " + std::string(std::strerror(errno)));
    std::signal(SIGPIPE, SIG_IGN);
    s.objects = connectTo(paths[0]);
    s.monitor = s.objects ? ubus_connect(paths[0].c_str()) : nullptr;
    if (s.monitor == nullptr)
        return fail("cannot connect to the bus daemon at " + paths[0]);
    uloop_init();
    s.monitor->monitor_cb = onMonitor;
    s.objects->connection_lost = onLost;
    s.monitor->connection_lost = onLost;
    if (ubus_monitor_start(s.monitor) != UBUS_STATUS_OK)
        return fail("the bus daemon refused its monitor");
    ubus_add_uloop(s.monitor);
    if (!s.serve(err))
        return fail(err);
    ubus_add_uloop(s.objects);
    s.readyFd = readyFd;
    if (readyFd >= 0 && write(readyFd, "R", 1) != 1)
        return fail("cannot say it is ready");
    if (!paths[4].empty() && !s.learnService(paths[4], 20, err))
        return fail(err);
    s.markReady();
    uloop_run();
    s.drain();
    ubus_free(s.objects);
    ubus_free(s.monitor);
    uloop_done();
    return 0;
}

} // namespace

} // namespace objectd

int main(int argc, char **argv) {
    try {
        return objectd::run(argc, argv);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "wanprobe-objectd: stopped: %s\n", e.what());
        return 1;
    }
}
