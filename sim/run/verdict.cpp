// SPDX-License-Identifier: ISC
#include "verdict.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "common.h"
#include "printable.h"

namespace runner {

// Judges a command's answer against the scenario's expect lines and renders the run as text.
// Verdict::of picks the expected word first; exitStatus then turns output and status into the
// runner's own exit status, saying why when they differ, and traceText appends the same verdict to
// the sorted events and the decision. The verdict keeps a pointer into the scenario's expect list,
// so that list must outlive it unchanged. When several expect lines name the interface, the last
// one wins, and --command-status leaves nothing expected and nothing unchecked.
Verdict Verdict::of(const sim::Scenario &sc, const Options &o) {
    Verdict v;
    for (auto &e : sc.expect)
        if (e.iface == o.command.back() && !o.commandStatus)
            v.expected = &e.word;
    v.unchecked = v.expected == nullptr && !sc.expect.empty() && !o.commandStatus;
    return v;
}

// Dereferences expected, so callers test it for null first. Word and status must both agree: the
// right word with another status is a mismatch.
bool Verdict::matches(const std::string &word, int status) const {
    return word == *expected && status == sim::statusOf(*expected);
}

int Verdict::exitStatus(const sim::Scenario &sc, const Options &o, const std::string &output, int status) const {
    // A timeout (124) skips this block and, with nothing expected, is returned as it is below, so
    // it is not hidden behind kUnchecked.
    if (unchecked && status != 124) {
        std::string named;
        for (const auto &e : sc.expect)
            named += (named.empty() ? "" : ", ") + e.iface;
        // With a single word, command.back() is the program itself, so the message shows how to
        // add an interface. front() is valid because unchecked implies at least one expect line.
        if (o.command.size() == 1)
            say("the command names no interface after " + o.command[0] + "; the scenario expects answers for " + named +
                ", for example: -- " + o.command[0] + " " + sc.expect.front().iface);
        else
            say("the scenario expects nothing for " + o.command.back() + ", only for " + named +
                ": the answer is not checked");
        return kUnchecked;
    }
    if (expected == nullptr)
        return status;
    // Said before the comparison, so that a matching answer carries the warning too.
    if (!unsure.empty())
        say("the answer is not reproducible: " + unsure);
    // Only the first line counts: "true\nmore" gives "true", and output without a newline is taken
    // whole.
    std::string got = output.substr(0, output.find('\n'));
    int want = sim::statusOf(*expected);
    if (matches(got, status))
        return 0;
    if (got.empty() && status == 127 && o.libraries.empty()) {
        say("the scenario expects \"" + *expected + "\" for " + o.command.back() + ", and the command answered " +
            "nothing with exit status 127, as the dynamic linker does for a shared library it cannot find (its " +
            "message is above): --libraries DIR names the folder that holds them");
        return 1;
    }
    // Empty output is left to the general message below, which also serves a known word that is
    // wrong or comes with the wrong status.
    if (!got.empty() && got != "true" && got != "false" && got != "error") {
        say("the scenario expects \"" + *expected + "\" for " + o.command.back() + ", and the command answered no " +
            "such word (its first line: \"" + got.substr(0, 80) + "\", exit status " + std::to_string(status) +
            "); for a command that is not the probe, --command-status gives its own exit status");
        return 1;
    }
    say("the scenario expects \"" + *expected + "\" with exit status " + std::to_string(want) + " for " +
        o.command.back() + ", the command answered \"" + got + "\" with " + std::to_string(status));
    return 1;
}

namespace {

// Whether the answer is the one the decision gives; with standard output
// closed, by the exit status alone. A decision that cannot tell holds.
bool follows(const sim::Decision &d, const std::string &word, int status, bool outputClosed) {
    // Because an empty decision passes here, a false result implies a non-empty answer.
    return d.answer.empty() || (status == sim::statusOf(d.answer) && (outputClosed || word == d.answer));
}

} // namespace

std::string traceText(sim::Trace &trace, const RunRecord &r) {
    // Appends to the caller's trace, so a second call on the same trace would list these lines
    // twice.
    for (auto &e : r.errorLines)
        trace.events.push_back({e.first, "run", "run", "-", sim::printable(e.second)});
    // Stable, so events with equal times keep their order, with the error lines after those
    // already in the trace.
    std::stable_sort(trace.events.begin(), trace.events.end(),
                     [](const sim::Event &a, const sim::Event &b) { return a.us < b.us; });
    std::string word = r.output.substr(0, r.output.find('\n'));
    std::ostringstream text;
    // After the sort the front event is the earliest, so times count from it: events at 1000000
    // and 1002500 us print as 0.000 and 2.500 ms.
    long long t0 = trace.events.empty() ? 0 : trace.events.front().us;
    for (const sim::Event &e : trace.events) {
        char at[32];
        std::snprintf(at, sizeof at, "%10.3f ms  ", (e.us - t0) / 1000.0);
        text << at << e.source << ": " << e.text << "\n";
    }
    // A command that did not start has no answer to judge, so the decision and verdict are left
    // out.
    if (!r.notStarted.empty()) {
        text << "answer: none, " << sim::printable(r.notStarted) << " (exit status " << r.status << ")\n";
        return text.str();
    }
    // the probe's decision as far as the events show it, then what it answered
    sim::Decision d = sim::decide(r.sc, r.wanType, trace, r.o.command.back());
    for (const std::string &l : d.lines)
        text << sim::printable(l) << "\n";
    text << "answer: \"" << sim::printable(word) << "\", exit status " << r.status;
    if (!follows(d, word, r.status, r.o.closeStdout))
        text << ", which does not follow from the decision above: its line \"" << sim::printable(d.lines[d.because])
             << "\" gives \"" << d.answer << "\"";
    if (r.verdict.expected != nullptr)
        text << (r.verdict.matches(word, r.status) ? ", as the scenario expects"
                                                   : ", not the \"" + *r.verdict.expected + "\" the scenario expects");
    // A scenario whose own lines give another answer than its expect line:
    // on a capture, the router's probe and its driver's word disagreed, or
    // the router's libraries read what it gave otherwise than these do.
    if (r.verdict.expected != nullptr && !d.answer.empty() && d.answer != *r.verdict.expected &&
        follows(d, word, r.status, r.o.closeStdout))
        text << "; the scenario's own lines give \"" << d.answer << "\" too (its line \""
             << sim::printable(d.lines[d.because])
             << "\"), so its expect line and its driver row disagree: on a capture, a fault of the router's probe "
                "or driver, or the router's own library versions reading it otherwise than this build's"
             << (r.sc.packages.empty() ? " (the capture names none)"
                                       : " (scripts/replay plays it on the versions its [packages] name)");
    // Verdict::of sets unchecked only when expected is null, so this never joins the expectation
    // text above.
    if (r.verdict.unchecked)
        text << ", not checked: the scenario expects answers for other interfaces only";
    text << "\n";
    if (word == "error")
        text << "cause: " << sim::errorCause(trace, r.sc, r.o.socketPath, r.o.command.back(), r.ran) << "\n";
    return text.str();
}

} // namespace runner
