// SPDX-License-Identifier: ISC
// The probe's answer on each scenario of the table: the one line on standard
// output, the exit status, standard error, what reached the daemon and the
// driver, and the time where it matters.
#include "table.h"

#include <algorithm>
#include <cctype>

namespace e2e {

std::vector<Row> rows() {
    const std::vector<std::string> w26 = {"wan26"}, w22 = {"wan22"};
    std::vector<Row> v = {
        // command line
        {"dslite", {}, kError, 255, kNoErr, NONE, NONE},
        {"dslite", {"wan26", "wan22"}, kError, 255, kNoErr, NONE, NONE},
        {"dslite", {"abcdefghijklmnop"}, kError, 255, kNoErr, NONE, NONE},
        {"dslite", {"abcdefghijklmnopqrstuvwxyz"}, kError, 255, kNoErr, NONE, NONE},
        {"dslite", {"abcdefghijklmno"}, kTrue, 0, kNoErr, SOME, SOME},
        {"dslite", {"lo"}, kError, 255, kNoErr, SOME, SOME},
        {"dslite", {"nosuch0"}, kError, 255, kNoErr, SOME, SOME},
        {"dslite", {""}, kError, 255, kNoErr},
        // a kernel without IPv4: no socket to ask the driver through
        {"dslite", w26, kError, 255, kNoErr, SOME, NONE, 0, 2.5, {"--no-inet"}},
        // bus
        {"bus-missing", w26, kError, 255, kNoErr, ANY, NONE},
        {"hangup-after-hello", w26, kError, 255, kNoErr, SOME, NONE},
        {"no-objects", w26, kError, 255, kNoErr, SOME, NONE},
        // the protocol picks the bit
        {"capture", w26, kTrue, 0, kNoErr, SOME, SOME},
        {"dslite", w26, kTrue, 0, kNoErr, SOME, SOME},
        {"dslite", w22, kFalse, 1, kNoErr},
        {"pppoe", w26, kFalse, 1, kNoErr},
        {"pppoe", w22, kTrue, 0, kNoErr},
        {"dslite-longer", w26, kTrue, 0, kNoErr},
        {"long-proto", w26, kTrue, 0, kNoErr},
        {"dslite-case", w22, kTrue, 0, kNoErr},
        {"dslite-case", w26, kFalse, 1, kNoErr},
        {"dslite-inside", w22, kTrue, 0, kNoErr},
        {"dslit", w22, kTrue, 0, kNoErr},
        {"no-proto", w22, kTrue, 0, kNoErr},
        {"proto-not-string", w22, kTrue, 0, kNoErr},
        {"status-only", w22, kTrue, 0, kNoErr},
        {"method-missing", w22, kTrue, 0, kNoErr},
        {"method-missing", w26, kFalse, 1, kNoErr},
        {"two-replies", w22, kTrue, 0, kNoErr},
        {"two-replies-second-empty", w22, kTrue, 0, kNoErr},
        {"delayed", w26, kTrue, 0, kNoErr, SOME, SOME, 0.4},
        {"timeout", w22, kTrue, 0, kNoErr, SOME, SOME, kStatusMin, kStatusMax},
        {"timeout", w26, kFalse, 1, kNoErr, SOME, SOME, kStatusMin, kStatusMax},
        // the WAN type picks the object
        {"wan-fallback", w26, kTrue, 0, kNoErr},
        {"pptp", w26, kTrue, 0, kNoErr},
        {"l2tp", w26, kTrue, 0, kNoErr},
        {"pptp-upper", w22, kTrue, 0, kNoErr},
        {"pptp-mixed", w22, kTrue, 0, kNoErr},
        {"l2tp-upper", w22, kTrue, 0, kNoErr},
        {"l2tp-suffix", w22, kTrue, 0, kNoErr},
        {"long-wan-type", w22, kTrue, 0, kNoErr},
        {"list-wan-type", w26, kTrue, 0, kNoErr},
        {"l2tp-internet-only", w26, kError, 255, kNoErr, SOME, NONE},
        {"option-missing", w22, kTrue, 0, kNoErr},
        {"section-missing", w22, kTrue, 0, kNoErr},
        {"config-empty", w22, kTrue, 0, kNoErr},
        // saved, uncommitted changes apply on top of the file
        {"changes-pptp", w26, kTrue, 0, kNoErr},
        {"changes-removal", w22, kTrue, 0, kNoErr},
        {"changes-no-file", w26, kError, 255, "lookup ptr: Entry not found\n", SOME, NONE},
        {"changes-malformed", w26, kTrue, 0, kNoErr},
        // the configuration cannot be read
        {"package-missing", w26, kError, 255, "lookup ptr: Entry not found\n", SOME, NONE},
        {"config-dir", w26, kError, 255, "lookup ptr: Entry not found\n", SOME, NONE},
        {"syntax-error", w26, kError, 255, "lookup ptr: Parse error (EOF with unterminated ') at line 2, byte 23\n",
         SOME, NONE},
        {"syntax-extra-arg", w26, kError, 255, "lookup ptr: Parse error (too many arguments) at line 2, byte 30\n",
         SOME, NONE},
        // a daemon that misbehaves
        {"hello-version", w26, kError, 255, kNoErr, SOME, NONE},
        {"hello-truncated", w26, kError, 255, kNoErr, SOME, NONE},
        // a daemon that keeps the probe waiting: the run's bound answers
        {"no-hello", w26, kError, 255, kNoErr, SOME, NONE, kBoundMin, kBoundMax},
        {"lookup-silent", w26, kError, 255, kNoErr, SOME, NONE, kBoundMin, kBoundMax},
        // a frame claiming more than 1 MiB is passed over: the lookup waits on
        {"lookup-oversize", w26, kError, 255, kNoErr, SOME, NONE, kBoundMin, kBoundMax},
        {"lookup-hangup", w26, kError, 255, kNoErr, SOME, NONE},
        {"lookup-truncated", w26, kError, 255, kNoErr, SOME, NONE},
        {"status-hangup-after-data", w26, kTrue, 0, kNoErr},
        {"status-truncated-after-data", w26, kTrue, 0, kNoErr},
        {"status-oversize", w22, kTrue, 0, kNoErr, SOME, SOME, kStatusMin, kStatusMax},
        {"data-without-attr", w26, kTrue, 0, kNoErr},
        // SIGTERM does not end a status call that waits for its answer
        {"timeout", w22, kTrue, 0, kNoErr, SOME, SOME, kStatusMin, kStatusMax, {"--signal", "TERM@1000"}},
        // with standard descriptors closed, the configuration library's
        // message must not go into the bus connection, whichever of them
        // the bus library's event loop and socket would take
        {"package-missing", w26, kError, 255, kNoErr, SOME, NONE, 0, 2.5, {"--close-stdin", "--close-stderr"}, NONE},
        {"package-missing", w26, kError, 255, kNoErr, SOME, NONE, 0, 2.5, {"--close-stderr"}, NONE},
        {"package-missing", w26, nullptr, 255, kNoErr, SOME, NONE, 0, 2.5, {"--close-stdout", "--close-stderr"}, NONE},
        {"package-missing",
         w26,
         nullptr,
         255,
         kNoErr,
         SOME,
         NONE,
         0,
         2.5,
         {"--close-stdin", "--close-stdout", "--close-stderr"},
         NONE},
        {"other-seq", w22, kTrue, 0, kNoErr},
        {"proto-no-nul", w22, kTrue, 0, kNoErr},
        {"malformed-before", w22, kTrue, 0, kNoErr},
        {"malformed-after", w26, kTrue, 0, kNoErr},
        {"two-proto", w26, kTrue, 0, kNoErr},
    };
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
    bool closes = std::find(row.runner.begin(), row.runner.end(), "--close-stderr") != row.runner.end();
    if (closes && (!env("WANPROBE_E2E_EMULATOR").empty() || !env("WANPROBE_E2E_WRAPPER").empty()))
        GTEST_SKIP() << "an emulator's or a wrapper's own descriptors can take descriptors 0 and 2";
    Result r = runProbe(scenarioPath(row.scenario), row.args, Out::Pipe, row.runner);
    expectRow(row, r);
}

INSTANTIATE_TEST_SUITE_P(Probe, Table, testing::ValuesIn(rows()), rowName);

} // namespace
} // namespace e2e
