// SPDX-License-Identifier: ISC
// The end-to-end table: one row a case, the probe's answer on a scenario.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace e2e {

struct Row {
    const char *scenario;
    std::vector<std::string> args;
    const char *out; // the one line, without its newline; nullptr: nothing
    int status;
    const char *err; // exact standard error
    Check bus = ANY;
    Check driver = ANY;
    double minSec = 0, maxSec = 2.5;
    std::vector<std::string> runner = {}; // options of the runner
    Check stray = ANY;                    // bytes the daemon could not read as a frame
};

std::vector<Row> rows();
void PrintTo(const Row &row, std::ostream *os);
std::string rowName(const testing::TestParamInfo<Row> &info);

} // namespace e2e
