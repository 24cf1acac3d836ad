// SPDX-License-Identifier: ISC
// The probe's facts have one home, src/probe_facts.h; the two programs that
// cannot include it keep copies: the capture, a router's sh, and the
// kernel module. Each copy is held equal to the home here, as is the
// README's naming of the pinned libraries to their table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "probe_facts.h"

namespace {

std::string readAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string hex(unsigned long v) {
    char s[16];
    std::snprintf(s, sizeof s, "0x%08lx", v);
    return s;
}

TEST(Facts, TheCapturesCopiesAreTheProbes) {
    const std::string capture = readAll(WANPROBE_CAPTURE);
    const std::string dslite = hex(1UL << WANPROBE_BIT_DSLITE), other = hex(1UL << WANPROBE_BIT_OTHER);
    const std::string lines[] = {
        // the rule: which object, which bit
        std::string("    ") + WANPROBE_TYPE_PPTP + " | " + WANPROBE_TYPE_L2TP + ")\n",
        std::string("    ") + WANPROBE_PROTO_DSLITE + "*) tested=" + dslite + " untested=" + other +
            " bit=" + std::to_string(WANPROBE_BIT_DSLITE) + " ;;\n",
        "    *) tested=" + other + " untested=" + dslite + " bit=" + std::to_string(WANPROBE_BIT_OTHER) + " ;;\n",
        // where the probe reads, what it asks, how long it waits
        std::string("uci show ") + WANPROBE_CONFIG_KEY + " ",
        std::string("for obj in ") + WANPROBE_OBJECT_INTERNET + " " + WANPROBE_OBJECT_WAN + "; do\n",
        "ubus -t " + std::to_string(WANPROBE_STATUS_TIMEOUT_MS / 1000) + " call \"$obj\" " + WANPROBE_METHOD + " ",
        // each word's exit status
        "true:" + std::to_string(WANPROBE_EXIT_TRUE) + " | false:" + std::to_string(WANPROBE_EXIT_FALSE) +
            " | error:" + std::to_string(WANPROBE_EXIT_ERROR) + ")",
    };
    for (const std::string &line : lines)
        EXPECT_NE(std::string::npos, capture.find(line)) << "router/capture lacks: " << line;
    EXPECT_EQ(0, WANPROBE_STATUS_TIMEOUT_MS % 1000) << "ubus -t takes whole seconds";
}

TEST(Facts, TheKernelModulesRequestIsTheProbes) {
    const std::string module = readAll(WANPROBE_DRIVER_SOURCE);
    EXPECT_NE(std::string::npos, module.find("#define WPD_SIOC_STATUS (SIOCDEVPRIVATE + 11)\n"));
    EXPECT_EQ(static_cast<unsigned long>(SIOCDEVPRIVATE + 11), static_cast<unsigned long>(WANPROBE_STATUS_REQUEST));
}

TEST(Facts, TheReadmeNamesTheCurrentPins) {
    std::string readme = readAll(WANPROBE_README);
    std::replace(readme.begin(), readme.end(), '\n', ' ');
    std::istringstream table(readAll(WANPROBE_PIN_TABLE));
    const std::regex row("^set\\(_(libubox|ubus|uci) +([0-9a-f]{7})[0-9a-f]{33} ");
    int rows = 0;
    std::smatch m;
    for (std::string line; std::getline(table, line);)
        if (std::regex_search(line, m, row)) {
            ++rows;
            EXPECT_NE(std::string::npos, readme.find(m[1].str() + " " + m[2].str()))
                << "README.md does not name " << m[1] << "'s pin " << m[2];
        }
    EXPECT_EQ(3, rows) << "the pin table's rows of libubox, ubus and uci";
}

} // namespace
