// SPDX-License-Identifier: ISC
// The end-to-end table: one row a case, the probe's answer on a scenario.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace e2e {

// One case: a scenario, the probe's command line and runner options, what
// it must answer, and what the run must show besides. Built with named
// setters: at("timeout", {"wan22"}).within(kStatusMin, kStatusMax).
struct Row {
    std::string scenario;
    std::vector<std::string> args;
    bool answered = false;     // out, status and err given, else the scenario's expect line
    const char *out = nullptr; // the one line, without its newline; nullptr: nothing
    int status = 0;
    std::string err; // exact standard error
    Check bus = ANY, driver = ANY;
    Check stray = ANY; // bytes the daemon could not read as a frame
    double minSec = 0, maxSec = 2.5;
    std::vector<std::string> runner; // options of the runner
    // where the case is written: the scenario's expect line, as "FILE:LINE: expect ..."
    std::string source;
    std::string broken; // why the case cannot run: the reader's refusal, a row without its expect line

    Row &answer(const char *word, int exitStatus, const std::string &standardError = "") {
        answered = true;
        out = word;
        status = exitStatus;
        err = standardError;
        return *this;
    }
    Row &busConnections(Check c) { return bus = c, *this; }
    Row &driverRequests(Check c) { return driver = c, *this; }
    Row &strayBytes(Check c) { return stray = c, *this; }
    Row &within(double min, double max) { return minSec = min, maxSec = max, *this; }
    Row &options(const std::vector<std::string> &o) { return runner = o, *this; }
};

inline Row at(const std::string &scenario, const std::vector<std::string> &args) {
    Row r;
    r.scenario = scenario;
    r.args = args;
    return r;
}

std::vector<Row> rows();
void PrintTo(const Row &row, std::ostream *os);
std::string rowName(const testing::TestParamInfo<Row> &info);

} // namespace e2e
