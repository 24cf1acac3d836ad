// SPDX-License-Identifier: ISC
// The runner's trace: the events of a run as the simulated router saw them,
// and the cause of an "error" told from their kinds alone.
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "scenario.h"

struct blob_attr;

namespace sim {

// One thing the command did as the simulated router saw it: when, who saw
// it (run, bus, driver), of what kind with what data (events.h), and in
// what words.
struct Event {
    long long us;
    std::string source, kind, data, text;
};

// The runner's own events and the daemon's and the driver's, read from
// their lines "MICROSECONDS SOURCE KIND DATA TEXT".
struct Trace {
    bool on = false;
    std::vector<Event> events;

    // the runner's own event, now
    void add(const std::string &what);
    // the daemon's or the driver's events, from their file
    void read(const std::string &path);
    bool has(const char *kind) const;
    // how many events of the kind
    size_t count(const char *kind) const;
    // the sum of their data, as numbers
    size_t sum(const char *kind) const;
    // the last event of one of the kinds, or nullptr
    const Event *last(std::initializer_list<const char *> kinds) const;
};

// The trace's words for what a bus message carries, the same from either
// daemon: an id as 0x%08x; a reply's proto as the probe's library takes it
// ("proto \"dslite\"", or "no string \"proto\""); a call's request table.
std::string hex32(uint32_t v);
std::string protoWords(const std::vector<uint8_t> &fields);
std::string requestWords(const blob_attr *request);

// A bus daemon's event, one line "MICROSECONDS bus KIND DATA TEXT" with
// the time now, whatever the text holds; nothing without a file.
void writeBusEvent(FILE *f, const char *kind, const std::string &data, const std::string &text);
// One line of a daemon's log, which the runner counts ("connect", "stray N").
void writeLogLine(FILE *f, const char *line);

// Why an "error", from the kinds of the events; seconds is how long the
// command ran.
std::string errorCause(const Trace &t, const Scenario &sc, const std::string &socketPath, const std::string &ifname,
                       double seconds);

} // namespace sim
