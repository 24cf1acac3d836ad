// SPDX-License-Identifier: ISC
// The probe's decision in a simulated router, told in the words a router
// user knows from what the run's events show it did: each step it reached,
// by the probe's rules, the first step it did not reach named as such, and
// the driver's answer. The runner's trace prints it, and the capture writes
// the same lines on a router (a test holds the two equal).
#pragma once

#include <string>
#include <vector>

#include "probe_facts.h"
#include "scenario.h"
#include "trace.h"

namespace sim {

// The probe's constants the harness needs (src/probe_facts.h): the status
// call's time-out and the run's own bound, in milliseconds.
constexpr int kStatusTimeoutMs = WANPROBE_STATUS_TIMEOUT_MS;
constexpr int kRunBoundMs = WANPROBE_RUN_BOUND_SEC * 1000;

// What the configuration library gave for network_sync.wan.wan_type.
struct WanType {
    enum State { VALUE, NONE, UNREADABLE } state = NONE;
    std::string text; // VALUE: its first value; UNREADABLE: why
};

// "WAN type: ...", "object asked: ...", "protocol: ...", "bit tested: ..."
// as far as the probe got, then "driver: ..." for the interface ifname;
// and the answer they give by the probe's rules, with the line it follows
// from ("" when the events cannot tell, as when a real driver answered).
struct Decision {
    std::vector<std::string> lines;
    std::string answer;
    size_t because = 0;  // the line of lines the answer follows from
    bool unsure = false; // the router's daemon may have dropped what the probe was sent
};
Decision decide(const Scenario &sc, const WanType &wanType, const Trace &events, const std::string &ifname);

// The router's daemon queues at most its message limit to a client, 1 MiB:
// past it, it drops what it sends, the probe's replies as its monitor's
// copies. Why the answer can then vary from run to run, as on a router:
// the daemon dropped copies (missed, from its monitor's numbers), or the
// replies of the object (any object, when nullptr) are more than it
// queues; "" when neither, or when the scripted daemon plays the bus.
constexpr size_t kDaemonQueueBytes = 1u << 20;
std::string unreproducible(const Scenario &sc, const Object *asked, size_t missed);

// A driver event's error, NAME/NUMBER on the probe's processor, in words:
// "EIO (error 5)".
std::string errorWords(const std::string &data);
// Its name alone: "EIO", "?" when the driver shim has none.
std::string errorName(const std::string &data);

} // namespace sim
