// SPDX-License-Identifier: ISC
// The private router: the runner's own mount and network namespaces, with
// memory file systems over /etc/config, /var/run and /tmp/.uci, a /tmp that
// still shows the machine's entries, and only a loopback, up (the router's
// programs run in a root of their own: router_root.h).
#pragma once

#include <string>
#include <vector>

#include "scenario.h"

namespace runner {

// The mount points this process sees, as paths (none without /proc).
std::vector<std::string> mountPoints();

// Enters the namespaces, with the private folders mounted; stops the run
// when the mounts cannot be kept from the machine.
void enterNamespace();

// The router's libubox scripts (jshn.sh) where a protocol handler sources
// them, /usr/share/libubox, inside the private router.
void showRouterScripts(const std::string &libuboxShare);

// The scenario's files in the private folders, and the driver's table.
void writeScenario(const sim::Scenario &sc);

} // namespace runner
