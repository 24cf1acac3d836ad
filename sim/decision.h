// SPDX-License-Identifier: ISC
// The probe's decision for a simulated router, worked out from its
// scenario by the probe's rules and told in the words a router user knows:
// the runner's trace prints it, and the capture writes the same lines on a
// router (a test holds the two equal).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "probe_constants.h"
#include "scenario.h"

namespace sim {

// The probe's constants the harness needs (probe_constants.h): the status
// call's time-out and the run's own bound, in milliseconds.
constexpr int kStatusTimeoutMs = SIM_STATUS_TIMEOUT_MS;
constexpr int kRunBoundMs = SIM_RUN_BOUND_MS;

// The string "proto" the probe's library takes from a reply's field table:
// the first its parse finds; false when there is none.
bool protoOf(const std::vector<uint8_t> &fields, std::string &proto);

// What the configuration library gave for network_sync.wan.wan_type.
struct WanType {
    enum State { VALUE, NONE, UNREADABLE } state = NONE;
    std::string text; // VALUE: its first value; UNREADABLE: why
};

struct Decision {
    std::vector<std::string> lines; // "WAN type: ...", "object asked: ...", "protocol: ...", "bit tested: ..."
    bool asked = false;             // an object to ask was on the bus
    std::string proto;              // the protocol the probe takes
    int bit = 22;
};

Decision decide(const Scenario &sc, const WanType &wanType);

// The driver's word for ifname and what it holds of the bit tested.
std::string explainWord(const Scenario &sc, const Decision &d, const std::string &ifname);

} // namespace sim
