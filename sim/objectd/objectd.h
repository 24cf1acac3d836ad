// SPDX-License-Identifier: ISC
// The object server: a client of the router's bus daemon that registers a
// scenario's objects and plays their answers (objects.cpp), and watches the
// daemon's monitor for what the probe's connections did (monitor.cpp).
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

// the router's headers in C linkage, as the probe includes them
#include "router_libs.h"

#include "scenario.h"

namespace objectd {

// An object on the bus, as the runner's trace names it: the scenario's
// objects first, then those of the router's interface service.
struct Known {
    std::string path;
    uint32_t id = 0;
};

// One object of the scenario, registered on the bus.
struct Served {
    const sim::Object *obj = nullptr;
    ubus_object_type type{};
    ubus_object object{};
    std::string name;
};

// One call being answered: its steps, each at its time.
struct Answer {
    ubus_request_data req{};
    std::vector<std::pair<int64_t, const sim::Action *>> steps; // at ms since the call
    size_t next = 0;
    int64_t start = 0;
    uloop_timeout timer{};
};

// What the monitor has seen of one connection of the probe's.
struct Client {
    uint32_t id = 0;
    int serial = 0;
    std::map<uint32_t, std::string> lookups; // by seq: the path looked up
    std::map<uint32_t, std::string> calls;   // by seq: "connection N: call"
};

class Server {
  public:
    sim::Scenario sc;
    FILE *log = nullptr;
    FILE *traceFile = nullptr;
    ubus_context *objects = nullptr; // serves the scenario's objects
    ubus_context *monitor = nullptr; // watches the daemon
    std::vector<std::unique_ptr<Served>> served;
    std::vector<std::unique_ptr<Answer>> answers;
    std::vector<Known> known;
    int readyFd = -1;

    // One event of a kind, with its time, for the runner's trace.
    void trace(const char *kind, const std::string &what, const std::string &data = "-");
    void logLine(const char *what);

    // Registers each object of the scenario; false with why.
    bool serve(std::string &why);
    // Waits for the interface service's objects and learns what each
    // answers, into known and the file; false with why.
    bool learnService(const std::string &file, double seconds, std::string &why);
    // Marks in the monitor's stream where the probe's side begins; the
    // ready byte goes out when the monitor reaches it.
    void markReady();
    // The monitor's messages up to now, before the server ends.
    void drain();

    // the monitor's callback, one message the daemon sent or received
    // copy: the daemon's own count of the copies it gave the monitor
    void monitored(uint32_t copy, const blob_attr *msg);
    // a call of a served object
    int call(Served &s, ubus_request_data *req);
    // the due steps of an answer
    void play(Answer &a);

  private:
    bool probeSide_ = false;  // the marker was seen
    bool draining_ = false;   // the second marker ends the run
    uint32_t monitorSeq_ = 0; // the last copy's number
    void countDropped(uint32_t copy);
    std::set<uint32_t> routerSide_;    // connections before it: the service's, the server's own
    std::map<uint32_t, Client> probe_; // the probe's connections, by id
    int nextSerial_ = 1;

    Client *clientOf(uint32_t id, bool greeted);
    void sent(Client &c, uint32_t type, uint32_t seq, blob_attr **attr);
    void received(Client &c, uint32_t type, uint32_t seq, blob_attr **attr);
    std::string objectName(uint32_t id, std::string &index) const;
};

} // namespace objectd
