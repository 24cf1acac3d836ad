// SPDX-License-Identifier: ISC
// The runner's trace: the events of a run as the simulated router saw them,
// and the cause of an "error" told from their kinds alone.
#pragma once

#include <string>
#include <vector>

#include "scenario.h"

namespace sim {

// One thing the command did as the simulated router saw it: when, who saw
// it (run, bus, driver), of what kind (events.h) and in what words.
struct Event {
    long long us;
    std::string source, kind, text;
};

// The runner's own events and the daemon's and the driver's, read from
// their lines "MICROSECONDS SOURCE KIND TEXT".
struct Trace {
    bool on = false;
    std::vector<Event> events;

    // the runner's own event, now
    void add(const std::string &what);
    // the daemon's or the driver's events, from their file
    void read(const std::string &path);
    bool has(const char *kind) const;
};

// Why an "error", from the kinds of the events; seconds is how long the
// command ran.
std::string errorCause(const Trace &t, const Scenario &sc, const std::string &socketPath, double seconds);

} // namespace sim
