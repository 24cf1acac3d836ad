// SPDX-License-Identifier: ISC
#include "trace.h"

#include <ctime>
#include <fstream>
#include <sstream>

#include "decision.h"
#include "events.h"
#include "printable.h"

namespace sim {

void Trace::add(const std::string &what) {
    if (!on)
        return;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    events.push_back(
        {static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000, "run", "run", "-", printable(what)});
}

void Trace::read(const std::string &path) {
    std::ifstream f(path);
    std::string l;
    while (std::getline(f, l)) {
        std::istringstream in(l);
        Event e;
        if (!(in >> e.us >> e.source >> e.kind >> e.data))
            continue;
        std::getline(in >> std::ws, e.text);
        e.text = printable(e.text);
        events.push_back(e);
    }
}

bool Trace::has(const char *kind) const {
    return count(kind) > 0;
}

size_t Trace::count(const char *kind) const {
    size_t n = 0;
    for (const Event &e : events)
        n += e.kind == kind;
    return n;
}

const Event *Trace::last(std::initializer_list<const char *> kinds) const {
    const Event *found = nullptr;
    for (const Event &e : events)
        for (const char *k : kinds)
            if (e.kind == k)
                found = &e;
    return found;
}

// Why an "error", from the kinds of what the simulated router saw.
std::string errorCause(const Trace &t, const Scenario &sc, const std::string &socketPath, double seconds) {
    std::string cause;
    if (!t.has(SIM_EV_GREETING) && !t.has(SIM_EV_NO_GREETING)) {
        cause = sc.busMissing ? "no bus daemon at " + socketPath + ": the probe could not connect"
                              : "the probe never connected to the bus at " + socketPath +
                                    " (its command line: one interface name of at most 15 characters; or a probe "
                                    "built for another socket path)";
    } else if (t.has(SIM_EV_NO_GREETING) || t.has(SIM_EV_AFTER_GREETING) || sc.helloVersion != 0) {
        cause = "the daemon's greeting failed or never came";
    } else if (!t.has(SIM_EV_FOUND) && !t.has(SIM_EV_NOT_FOUND) && !t.has(SIM_EV_LOOKUP_FAULT)) {
        cause = "the probe asked nothing on the bus: it could not read the configuration (its standard error "
                "says why)";
    } else if (t.has(SIM_EV_LOOKUP_FAULT)) {
        cause = "a lookup was not answered as a lookup is";
    } else if (!t.has(SIM_EV_CALL)) {
        cause = "no interface object to ask: the lookups found none the probe could use";
    } else if (t.has(SIM_EV_KERNEL_REFUSED) || t.has(SIM_EV_DRIVER_REFUSED)) {
        cause = "the driver refused the request (there is no such interface, or its driver does not know the "
                "request)";
    } else if (t.has(SIM_EV_WORD)) {
        cause = "the driver gave a status word, and the probe still answered error (its standard error says why)";
    } else {
        cause = "the probe ended before it asked the driver";
    }
    if (seconds * 1000 >= kRunBoundMs - 100)
        cause += "; the probe's own 10 s bound ended the run";
    return cause;
}

} // namespace sim
