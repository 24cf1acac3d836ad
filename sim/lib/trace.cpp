// SPDX-License-Identifier: ISC
#include "trace.h"

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "decision.h"
#include "events.h"
#include "json_blobmsg.h"
#include "printable.h"
#include "wire.h"

namespace sim {

// Keeps a run's events in one list and tells from it why a run ended in an error. add() appends
// the runner's own events, and read() those from a file whose lines have the form writeBusEvent()
// writes. Both add() and writeBusEvent() stamp microseconds of CLOCK_MONOTONIC, so their times can
// be compared. has(), count(), sum() and last() search the list by kind, and errorCause() works
// from has() and last(), so the events must be read in before it is called.
void Trace::add(const std::string &what) {
    if (!on)
        return;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // 2 s and 5000000 ns become 2005000 microseconds.
    events.push_back(
        {static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000, "run", "run", "-", printable(what)});
}

std::string hex32(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08x", v);
    return b;
}

std::string protoWords(const std::vector<uint8_t> &fields) {
    std::string proto;
    return protoOf(fields, proto) ? "proto \"" + proto + "\"" : "no string \"proto\"";
}

std::string requestWords(const blob_attr *request) {
    // No table at all and an empty table are told apart in the trace.
    if (request == nullptr)
        return "none (no table)";
    // The raw length includes the attribute's own 4-byte header: 24 means 20 bytes of fields, 4 an
    // empty table. It must not be below 4, as the subtraction is unsigned.
    size_t len = wire::attrRawLen(request) - wire::kAttrHdrLen;
    return len == 0 ? "{} (an empty table)" : std::to_string(len) + " bytes of fields";
}

void writeBusEvent(FILE *f, const char *kind, const std::string &data, const std::string &text) {
    if (f == nullptr)
        return;
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // kind and data must each be one word that is not empty, because read() splits the line at
    // white space; only the text, which comes last, may hold spaces.
    std::fprintf(f, "%lld bus %s %s %s\n", static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000, kind,
                 data.c_str(), printable(text).c_str());
    // Flushed per event, so that a reader of the file sees it at once, even if the process is
    // killed later.
    std::fflush(f);
}

void writeLogLine(FILE *f, const char *line) {
    if (f == nullptr)
        return;
    std::fprintf(f, "%s\n", line);
    std::fflush(f);
}

// Appends to what the list holds, in the file's order and without sorting. A file that cannot be
// opened adds nothing.
void Trace::read(const std::string &path) {
    std::ifstream f(path);
    std::string l;
    while (std::getline(f, l)) {
        std::istringstream in(l);
        Event e;
        // A line without a number and three words after it is skipped; one that lacks only the
        // text is kept.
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

// Data that is not a number, such as "-", adds 0: "3", "-" and "2" give 5.
size_t Trace::sum(const char *kind) const {
    size_t n = 0;
    for (const Event &e : events)
        if (e.kind == kind)
            n += std::strtoul(e.data.c_str(), nullptr, 10);
    return n;
}

// The last by place in the list, not by time. The pointer goes into events, so it must not be kept
// across a later add() or read().
const Event *Trace::last(std::initializer_list<const char *> kinds) const {
    const Event *found = nullptr;
    for (const Event &e : events)
        for (const char *k : kinds)
            if (e.kind == k)
                found = &e;
    return found;
}

namespace {

// The driver's refusal in its own terms: the two errors that say why by
// convention get those words, any other is only named.
std::string refusal(const Event &e) {
    std::string name = errorName(e.data), said = errorWords(e.data);
    std::string who =
        e.kind == SIM_EV_KERNEL_REFUSED ? "the kernel (the simulated driver has none of that name)" : "the driver";
    if (name == "ENODEV")
        return "there is no such interface: " + who + " failed the request with " + said;
    if (name == "EOPNOTSUPP" || name == "EINVAL" || name == "ENOTTY")
        return "the interface's driver does not know the request: " + who + " failed it with " + said;
    return who + " failed the request with " + said;
}

} // namespace

// Why an "error", from the kinds and data of what the simulated router saw.
std::string errorCause(const Trace &t, const Scenario &sc, const std::string &socketPath, const std::string &ifname,
                       double seconds) {
    // The tests follow the course of a run: connection, greeting, lookup, call, driver. Each
    // branch relies on the earlier stages having passed, so their order matters: a run with no
    // greeting has no call either, and testing for the call first would blame the lookups.
    std::string cause;
    // Of several refusals the latest counts, whether the kernel's or the driver's.
    const Event *refused = t.last({SIM_EV_KERNEL_REFUSED, SIM_EV_DRIVER_REFUSED});
    if (!t.has(SIM_EV_GREETING) && !t.has(SIM_EV_NO_GREETING) && ifname.size() > 15) {
        cause = "the interface name is " + std::to_string(ifname.size()) +
                " bytes long, and a name has at most 15: the probe refuses it before it connects to the bus";
    } else if (!t.has(SIM_EV_GREETING) && !t.has(SIM_EV_NO_GREETING)) {
        cause = sc.busMissing ? "no bus daemon at " + socketPath + ": the probe could not connect"
                              : "the probe never connected to the bus at " + socketPath +
                                    " (its command line: exactly one interface name; or a probe built for another "
                                    "socket path)";
    } else if (t.has(SIM_EV_NO_GREETING) || t.has(SIM_EV_AFTER_GREETING) || sc.helloVersion != 0) {
        cause = "the daemon's greeting failed or never came";
    } else if (!t.has(SIM_EV_FOUND) && !t.has(SIM_EV_NOT_FOUND) && !t.has(SIM_EV_LOOKUP_FAULT)) {
        cause = "the probe asked nothing on the bus: it could not read the configuration (its standard error "
                "says why)";
    } else if (t.has(SIM_EV_LOOKUP_FAULT)) {
        cause = "a lookup was not answered as a lookup is";
    } else if (!t.has(SIM_EV_CALL)) {
        cause = "no interface object to ask: the lookups found none the probe could use";
    } else if (refused != nullptr) {
        cause = refusal(*refused);
    } else if (t.has(SIM_EV_WORD)) {
        cause = "the driver gave a status word, and the probe still answered error (its standard error says why)";
    } else {
        cause = "the probe ended before it asked the driver";
    }
    // Added to whichever cause was chosen, from 100 ms below the bound onwards.
    if (seconds * 1000 >= kRunBoundMs - 100)
        cause += "; the probe's own 10 s bound ended the run";
    return cause;
}

} // namespace sim
