// SPDX-License-Identifier: ISC
// What the configuration library gives for the WAN type in the private
// router, for the trace.
#pragma once

#include "decision.h"

namespace runner {

// Where the scenario's files are in place, in the words of the router's uci
// command; bounded in memory, and in time by seconds.
sim::WanType readWanType(double seconds);

} // namespace runner
