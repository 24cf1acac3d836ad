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

#include <unistd.h>

#include "daemon_options.h"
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
    sim::DaemonOptions o;
    if (!sim::parseDaemonOptions("wanprobe-objectd", true, argc, argv, o))
        return std::fputs(kUsage, stderr), 2;
    if (o.help)
        return std::fputs(kUsage, stdout), 0;
    if (o.socket.empty() || o.scenario.empty())
        return std::fputs(kUsage, stderr), 2;
    Server &s = server;
    std::string err;
    if (!sim::loadScenario(o.scenario, s.sc, err))
        return fail(err);
    if (!openAppend(o.log, &s.log) || !openAppend(o.trace, &s.traceFile))
        return fail("cannot open its log or trace: " + std::string(std::strerror(errno)));
    std::signal(SIGPIPE, SIG_IGN);
    s.objects = connectTo(o.socket);
    s.monitor = s.objects ? ubus_connect(o.socket.c_str()) : nullptr;
    if (s.monitor == nullptr)
        return fail("cannot connect to the bus daemon at " + o.socket);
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
    s.readyFd = o.readyFd;
    if (o.readyFd >= 0 && write(o.readyFd, "R", 1) != 1)
        return fail("cannot say it is ready");
    if (!o.service.empty() && !s.learnService(o.service, 20, err))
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
