// SPDX-License-Identifier: ISC
// The probe's answer on each scenario: the one line on standard output, the
// exit status and standard error its expect lines give, what reached the
// daemon and the driver, and the time where it matters. A new scenario file
// with its expect lines is a new case, with no other edit.
#include "table.h"

#include <algorithm>
#include <cctype>

#include <dirent.h>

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
        at("capture", w26).busConnections(SOME).driverRequests(SOME),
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
        at("package-missing", w26)
            .answer(kError, 255, "lookup ptr: Entry not found\n")
            .busConnections(SOME)
            .driverRequests(NONE)
            .strayBytes(NONE)
            .options({"--close-stdin"}),
        at("package-missing", w26)
            .answer(nullptr, 255, "lookup ptr: Entry not found\n")
            .busConnections(SOME)
            .driverRequests(NONE)
            .strayBytes(NONE)
            .options({"--close-stdout"}),
        at("package-missing", w26)
            .answer(nullptr, 255, "lookup ptr: Entry not found\n")
            .busConnections(SOME)
            .driverRequests(NONE)
            .strayBytes(NONE)
            .options({"--close-stdin", "--close-stdout"}),
        at("package-missing", w26)
            .answer(kError, 255)
            .busConnections(SOME)
            .driverRequests(NONE)
            .strayBytes(NONE)
            .options({"--close-stdin", "--close-stderr"}),
        at("package-missing", w26)
            .answer(kError, 255)
            .busConnections(SOME)
            .driverRequests(NONE)
            .strayBytes(NONE)
            .options({"--close-stderr"}),
        at("package-missing", w26)
            .answer(nullptr, 255)
            .busConnections(SOME)
            .driverRequests(NONE)
            .strayBytes(NONE)
            .options({"--close-stdout", "--close-stderr"}),
        at("package-missing", w26)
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

const char *wordOf(const std::string &word) {
    return word == "true" ? kTrue : word == "false" ? kFalse : kError;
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
            ADD_FAILURE() << err;
            continue;
        }
        for (const sim::Expectation &e : sc.expect) {
            Row row =
                at(name, {e.iface}).answer(wordOf(e.word), sim::statusOf(e.word), e.err.empty() ? "" : e.err + "\n");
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
            v.push_back(more[i]);
        else if (!merged[i])
            ADD_FAILURE() << more[i].scenario << " has no expect line for " << more[i].args.at(0);
    }
    return v;
}

void PrintTo(const Row &row, std::ostream *os) {
    *os << row.scenario;
    for (const std::string &a : row.args)
        *os << " '" << a << "'";
}

std::string rowName(const testing::TestParamInfo<Row> &info) {
    std::string n = info.param.scenario;
    for (const std::string &a : info.param.args)
        n += "_" + (a.empty() ? std::string("empty") : a);
    if (info.param.args.empty())
        n += "_noargs";
    for (char &c : n)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return n + "_" + std::to_string(info.index);
}

namespace {

class Table : public testing::TestWithParam<Row> {};

void expectRow(const Row &row, Result &r) {
    EXPECT_EQ(row.out ? std::string(row.out) + "\n" : "", r.out);
    EXPECT_EQ(row.status, r.status);
    EXPECT_EQ(row.err, r.err);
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

TEST_P(Table, Answer) {
    const Row &row = GetParam();
    bool closes = std::any_of(row.runner.begin(), row.runner.end(),
                              [](const std::string &o) { return o.compare(0, 8, "--close-") == 0; });
    if (closes && (!env("WANPROBE_E2E_EMULATOR").empty() || !env("WANPROBE_E2E_WRAPPER").empty()))
        GTEST_SKIP() << "an emulator's or a wrapper's own descriptors can take descriptors 0 to 2";
    // the probe's own exit status: the row compares it with the scenario's
    Result r = runProbe(scenarioPath(row.scenario), row.args, Out::Pipe, row.runner);
    expectRow(row, r);
}

INSTANTIATE_TEST_SUITE_P(Probe, Table, testing::ValuesIn(rows()), rowName);

} // namespace
} // namespace e2e
