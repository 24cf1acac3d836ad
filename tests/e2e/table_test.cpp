// SPDX-License-Identifier: ISC
// The probe's answer on each scenario: the one line on standard output, the
// exit status and standard error its expect lines give, what reached the
// daemon and the driver, and the time where it matters. A new scenario file
// with its expect lines is a new case, with no other edit.
#include "table.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <dirent.h>
#include <unistd.h>

#include "scenario.h"

namespace e2e {

namespace {

// What a scenario cannot say about a case: another command line, a runner
// option, a closed descriptor, a check of the daemon or the driver, a time.
// A row without an answer adds its checks to the scenario's expect line for
// that one name; a row with one is a case of its own.
std::vector<Row> extras() {
    const std::vector<std::string> w26 = {"wan26"}, w22 = {"wan22"};
    return {
        // command line
        at("dslite", {}).answer(kError, 255).busConnections(NONE).driverRequests(NONE),
        at("dslite", {"wan26", "wan22"}).answer(kError, 255).busConnections(NONE).driverRequests(NONE),
        at("dslite", {"abcdefghijklmnop"}).busConnections(NONE).driverRequests(NONE),
        at("dslite", {"abcdefghijklmnopqrstuvwxyz"}).busConnections(NONE).driverRequests(NONE),
        at("dslite", {"abcdefghijklmno"}).busConnections(SOME).driverRequests(SOME),
        at("dslite", {"lo"}).busConnections(SOME).driverRequests(SOME),
        at("dslite", {"nosuch0"}).busConnections(SOME).driverRequests(SOME),
        at("dslite", {""}).answer(kError, 255),
        // a kernel without IPv4: no socket to ask the driver through
        at("dslite", w26).answer(kError, 255).busConnections(SOME).driverRequests(NONE).options({"--no-inet"}),
        // bus
        at("bus-missing", w26).driverRequests(NONE),
        at("hangup-after-hello", w26).busConnections(SOME).driverRequests(NONE),
        at("no-objects", w26).busConnections(SOME).driverRequests(NONE),
        at("recorded-run", w26).busConnections(SOME).driverRequests(SOME),
        at("dslite", w26).busConnections(SOME).driverRequests(SOME),
        at("delayed", w26).busConnections(SOME).driverRequests(SOME).within(0.4, 2.5),
        at("timeout", w22).busConnections(SOME).driverRequests(SOME).within(kStatusMin, kStatusMax),
        at("timeout", w26).busConnections(SOME).driverRequests(SOME).within(kStatusMin, kStatusMax),
        at("l2tp-internet-only", w26).busConnections(SOME).driverRequests(NONE),
        at("changes-no-file", w26).busConnections(SOME).driverRequests(NONE),
        at("package-missing", w26).busConnections(SOME).driverRequests(NONE),
        at("config-dir", w26).busConnections(SOME).driverRequests(NONE),
        at("syntax-error", w26).busConnections(SOME).driverRequests(NONE),
        at("syntax-extra-arg", w26).busConnections(SOME).driverRequests(NONE),
        // a daemon that misbehaves
        at("hello-version", w26).busConnections(SOME).driverRequests(NONE),
        at("hello-truncated", w26).busConnections(SOME).driverRequests(NONE),
        // a daemon that keeps the probe waiting: the run's bound answers
        at("no-hello", w26).busConnections(SOME).driverRequests(NONE).within(kBoundMin, kBoundMax),
        at("lookup-silent", w26).busConnections(SOME).driverRequests(NONE).within(kBoundMin, kBoundMax),
        // a frame claiming more than 1 MiB is passed over: the lookup waits on
        at("lookup-oversize", w26).busConnections(SOME).driverRequests(NONE).within(kBoundMin, kBoundMax),
        at("lookup-hangup", w26).busConnections(SOME).driverRequests(NONE),
        at("lookup-truncated", w26).busConnections(SOME).driverRequests(NONE),
        at("status-oversize", w22).busConnections(SOME).driverRequests(SOME).within(kStatusMin, kStatusMax),
        // SIGTERM does not end a status call that waits for its answer
        at("timeout", w22)
            .answer(kTrue, 0)
            .busConnections(SOME)
            .driverRequests(SOME)
            .within(kStatusMin, kStatusMax)
            .options({"--signal", "TERM@1000"}),
        // with standard descriptors closed, the configuration library's
        // message must not go into the bus connection, whichever of them
        // the bus library's event loop and socket would take: each of the
        // seven combinations
        at("stray-bytes", w26)
            .answer(kError, 255, "lookup ptr: Entry not found\n")
            .busConnections(SOME)
            .driverRequests(NONE)
            .strayBytes(NONE)
            .options({"--close-stdin"}),
        at("stray-bytes", w26)
            .answer(nullptr, 255, "lookup ptr: Entry not found\n")
            .busConnections(SOME)
            .driverRequests(NONE)
            .strayBytes(NONE)
            .options({"--close-stdout"}),
        at("stray-bytes", w26)
            .answer(nullptr, 255, "lookup ptr: Entry not found\n")
            .busConnections(SOME)
            .driverRequests(NONE)
            .strayBytes(NONE)
            .options({"--close-stdin", "--close-stdout"}),
        at("stray-bytes", w26)
            .answer(kError, 255)
            .busConnections(SOME)
            .driverRequests(NONE)
            .strayBytes(NONE)
            .options({"--close-stdin", "--close-stderr"}),
        at("stray-bytes", w26)
            .answer(kError, 255)
            .busConnections(SOME)
            .driverRequests(NONE)
            .strayBytes(NONE)
            .options({"--close-stderr"}),
        at("stray-bytes", w26)
            .answer(nullptr, 255)
            .busConnections(SOME)
            .driverRequests(NONE)
            .strayBytes(NONE)
            .options({"--close-stdout", "--close-stderr"}),
        at("stray-bytes", w26)
            .answer(nullptr, 255)
            .busConnections(SOME)
            .driverRequests(NONE)
            .strayBytes(NONE)
            .options({"--close-stdin", "--close-stdout", "--close-stderr"}),
    };
}

std::vector<std::string> scenarioFiles() {
    std::vector<std::string> names;
    for (const char *dir : {"", "captured/"}) {
        std::string path = std::string(SCENARIO_DIR) + "/" + dir;
        if (DIR *d = opendir(path.c_str())) {
            // cppcheck-suppress readdirCalled
            while (dirent *e = readdir(d)) {
                std::string n = e->d_name;
                if (n.size() > 4 && n.compare(n.size() - 4, 4, ".scn") == 0)
                    names.push_back(dir + n.substr(0, n.size() - 4));
            }
            closedir(d);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A scenario's file as the project names it.
std::string shownPath(const std::string &name) {
    return "sim/scenarios/" + name + ".scn";
}

const char *wordOf(const std::string &word) {
    return word == "true" ? kTrue : word == "false" ? kFalse : kError;
}

} // namespace

namespace {

// A row is known by its scenario, arguments and options: one that would
// repeat another's is that one row, and one that would ask otherwise of the
// same run is a failing row of its own.
void addOnce(std::vector<Row> &v, Row row) {
    for (const Row &r : v) {
        if (r.scenario != row.scenario || r.args != row.args || r.runner != row.runner || !r.broken.empty())
            continue;
        if (r.out == row.out && r.status == row.status && r.err == row.err)
            return;
        row.broken = "two rows of the table's extras run " + row.scenario + " with the same arguments and options";
    }
    v.push_back(row);
}

} // namespace

// Each scenario's expect lines, one row each, with the checks the extras
// add; then the extras that are cases of their own.
std::vector<Row> rows() {
    std::vector<Row> v, more = extras();
    std::vector<bool> merged(more.size(), false);
    for (const std::string &name : scenarioFiles()) {
        sim::Scenario sc;
        std::string err;
        if (!sim::loadScenario(scenarioPath(name), sc, err)) {
            // one failing row of its own; the other scenarios' rows still run
            Row row = at(name, {});
            std::string full = scenarioPath(name);
            row.broken = err.compare(0, full.size(), full) == 0 ? shownPath(name) + err.substr(full.size()) : err;
            v.push_back(row);
            continue;
        }
        for (const sim::Expectation &e : sc.expect) {
            Row row =
                at(name, {e.iface}).answer(wordOf(e.word), sim::statusOf(e.word), e.err.empty() ? "" : e.err + "\n");
            row.source = shownPath(name) + ":" + std::to_string(e.line) + ": expect " + e.iface + " " + e.word +
                         (e.err.empty() ? "" : " " + e.err);
            for (size_t i = 0; i < more.size(); i++) {
                const Row &x = more[i];
                if (x.answered || x.scenario != name || x.args != row.args)
                    continue;
                row.bus = x.bus, row.driver = x.driver, row.stray = x.stray;
                row.minSec = x.minSec, row.maxSec = x.maxSec;
                merged[i] = true;
            }
            v.push_back(row);
        }
    }
    for (size_t i = 0; i < more.size(); i++) {
        if (more[i].answered)
            addOnce(v, more[i]);
        else if (!merged[i]) {
            Row row = more[i];
            row.broken = shownPath(row.scenario) + " has no expect line for " + row.args.at(0) +
                         ", which a row of the table's extras checks";
            v.push_back(row);
        }
    }
    return v;
}

void PrintTo(const Row &row, std::ostream *os) {
    *os << row.scenario;
    for (const std::string &a : row.args)
        *os << " '" << a << "'";
}

// A row's name, from its scenario, arguments and runner options alone, so
// that a new scenario renames no other row.
std::string rowName(const testing::TestParamInfo<Row> &info) {
    const Row &row = info.param;
    std::string n = row.scenario;
    if (!row.broken.empty())
        n += "_broken";
    for (const std::string &a : row.args)
        n += "_" + (a.empty() ? std::string("empty") : a);
    if (row.args.empty())
        n += "_noargs";
    for (const std::string &o : row.runner)
        n += "_" + o.substr(o.compare(0, 2, "--") == 0 ? 2 : 0);
    for (char &c : n)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return n;
}

namespace {

class Table : public testing::TestWithParam<Row> {};

// The answer against the one the row expects; a scenario's case fails at
// its expect line, in its words.
void expectAnswer(const Row &row, const Result &r) {
    std::string want = row.out ? std::string(row.out) + "\n" : "";
    if (want == r.out && row.status == r.status && row.err == r.err)
        return;
    std::string got = r.out.substr(0, r.out.find('\n'));
    std::string said = r.err.empty() ? "" : ", standard error '" + r.err.substr(0, r.err.find('\n')) + "'";
    if (row.source.empty()) {
        ADD_FAILURE() << "expected \"" << (row.out ? row.out : "") << "\" (" << row.status << ")"
                      << (row.err.empty() ? "" : ", standard error '" + row.err.substr(0, row.err.size() - 1) + "'")
                      << "; the probe answered \"" << got << "\" (" << r.status << ")" << said;
        return;
    }
    std::string file = row.source.substr(0, row.source.find(':'));
    int line = std::atoi(row.source.c_str() + file.size() + 1);
    ADD_FAILURE_AT(file.c_str(), line) << row.source << "; the probe answered \"" << got << "\" (" << r.status << ")"
                                       << said;
}

void expectRow(const Row &row, Result &r) {
    expectAnswer(row, r);
    if (row.bus != ANY) {
        EXPECT_EQ(row.bus == SOME, r.report["bus_connections"] != "0")
            << "bus connections " << r.report["bus_connections"];
    }
    if (row.driver != ANY) {
        EXPECT_EQ(row.driver == SOME, r.report["driver_requests"] != "0")
            << "driver requests " << r.report["driver_requests"];
    }
    // a driver may read the whole record: past the name it comes zeroed
    EXPECT_EQ("0", r.report["driver_nonzero_bytes"]);
    if (row.stray != ANY) {
        EXPECT_EQ(row.stray == SOME, r.report["stray_bytes"] != "0") << "stray bytes " << r.report["stray_bytes"];
    }
    EXPECT_GE(r.seconds, row.minSec);
    // an emulator or a wrapper slows every run, and only then the ranges widen
    bool slowed = !env("WANPROBE_E2E_WRAPPER").empty() || !env("WANPROBE_E2E_EMULATOR").empty();
    EXPECT_LE(r.seconds, slowed ? std::max(row.maxSec * 4, row.maxSec + 5) : row.maxSec);
}

// The trace's decision, drawn from the run's events, gives the answer the
// probe gave: a model of the rules that went stale fails here, at the row's
// scenario, with the decision's line that disagrees.
void expectDecisionFollows(const Row &row, const std::string &trace) {
    size_t at = trace.find("\nanswer: ");
    std::string answer = at == std::string::npos ? "" : trace.substr(at + 1, trace.find('\n', at + 1) - at - 1);
    std::string why;
    if (answer.empty())
        why = "the trace has no answer line:\n" + trace;
    else if (answer.find("which does not follow") != std::string::npos)
        why = "the trace's decision and the probe disagree: " + answer;
    if (why.empty())
        return;
    std::string file = row.source.substr(0, row.source.find(':'));
    if (row.source.empty())
        ADD_FAILURE() << why;
    else
        ADD_FAILURE_AT(file.c_str(), std::atoi(row.source.c_str() + file.size() + 1)) << row.source << "; " << why;
}

TEST_P(Table, Answer) {
    const Row &row = GetParam();
    if (!row.broken.empty()) {
        // at the scenario's line where the reader says it
        std::string file = row.broken.substr(0, row.broken.find(':'));
        int line = std::atoi(row.broken.c_str() + std::min(row.broken.size(), file.size() + 1));
        if (line > 0)
            ADD_FAILURE_AT(file.c_str(), line) << row.broken;
        else
            ADD_FAILURE() << row.broken;
        return;
    }
    bool closes = std::any_of(row.runner.begin(), row.runner.end(),
                              [](const std::string &o) { return o.compare(0, 8, "--close-") == 0; });
    if (closes && (!env("WANPROBE_E2E_EMULATOR").empty() || !env("WANPROBE_E2E_WRAPPER").empty()))
        GTEST_SKIP() << "an emulator's or a wrapper's own descriptors can take descriptors 0 to 2";
    // the probe's own exit status: the row compares it with the scenario's
    char trace[] = "e2e-trace.XXXXXX"; // in the build folder
    close(mkstemp(trace));
    std::vector<std::string> options = row.runner;
    options.push_back(std::string("--trace=") + trace);
    Result r = runProbe(scenarioPath(row.scenario), row.args, Out::Pipe, options);
    expectRow(row, r);
    expectDecisionFollows(row, readFile(trace));
    unlink(trace);
}

INSTANTIATE_TEST_SUITE_P(Probe, Table, testing::ValuesIn(rows()), rowName);

} // namespace
} // namespace e2e
