// SPDX-License-Identifier: ISC
// What the scenario expects of the command, the runner's verdict on what it
// answered, and the trace of the run.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "decision.h"
#include "options.h"
#include "scenario.h"
#include "trace.h"

namespace runner {

// the runner's status when the scenario's expect lines name other interfaces only
constexpr int kUnchecked = 3;

struct Verdict {
    const std::string *expected = nullptr; // the word expected for the interface asked
    bool unchecked = false;                // expect lines, and none for the interface asked
    std::string unsure;                    // why the answer can vary from run to run, "" when it cannot

    static Verdict of(const sim::Scenario &sc, const Options &o);
    bool matches(const std::string &word, int status) const;
    // The runner's exit status: the command's without an expectation, else
    // 0 as expected, 1 not (said in one line), kUnchecked (said too); an
    // answer that can vary is said so, either way.
    int exitStatus(const sim::Scenario &sc, const Options &o, const std::string &output, int status) const;
};

// What a run did, for its trace.
struct RunRecord {
    const sim::Scenario &sc;
    const sim::WanType &wanType;
    const Options &o;
    const Verdict &verdict;
    const std::string &output;
    const std::vector<std::pair<long long, std::string>> &errorLines;
    int status;
    double ran;
    const std::string &notStarted; // why the command did not start, "" when it did
};

// The trace's text: the events in time order, the decision as far as they
// show it, the answer and, for "error", its cause.
std::string traceText(sim::Trace &trace, const RunRecord &r);

} // namespace runner
