// SPDX-License-Identifier: ISC
// Scenario texts, as a field report brings them, through the simulated
// router's reader: it refuses or reads them, and what it reads names only
// plain files and holds no more bytes than it was given.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "scenario.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > sim::kMaxScenarioBytes)
        return 0;
    sim::Scenario sc;
    std::string error;
    if (!sim::parseScenarioText(std::string(reinterpret_cast<const char *>(data), size), "fuzz", sc, error)) {
        if (error.compare(0, 5, "fuzz:") != 0)
            std::abort();
        return 0;
    }
    size_t bytes = 0;
    for (auto *files : {&sc.configs, &sc.changes})
        for (auto &f : *files) {
            if (!sim::plainName(f.first))
                std::abort();
            bytes += f.second.size();
        }
    for (auto &d : sc.configDirs)
        if (!sim::plainName(d))
            std::abort();
    if (bytes > size)
        std::abort();
    for (const sim::Object &o : sc.objects)
        if (o.status.empty())
            std::abort();
    return 0;
}
