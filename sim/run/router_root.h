// SPDX-License-Identifier: ISC
// The root the router's programs run in: a memory file system of its own
// holding only the machine's system folders and the run's programs, bound
// read-only, and writable places of its own, so that no path they compose
// from a scenario reaches a file or folder of the machine.
#pragma once

#include <string>
#include <vector>

namespace runner {

// Builds the root inside the private router, with the given folders (the
// programs', their libraries' and scripts') shown read-only at their own
// paths, and returns where it is; the run stops when it cannot be made.
std::string makeRouterRoot(const std::vector<std::string> &programDirs);

} // namespace runner
