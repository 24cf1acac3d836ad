// SPDX-License-Identifier: ISC
// Every allocation of a run fails in turn, and the run is told as the
// router's library's fault only where the library is at fault: inside the
// call whose allocation failed, before it returned. What the probe does
// with a failure a call returned is the probe's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "harness.h"
#include "printable.h"

namespace e2e {
namespace {

#ifdef FAILALLOC_SO
std::string absolutePath(const std::string &name) {
    char cwd[4096];
    return getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) + "/" + name : name;
}

// A frame's function: as the shim wrote it, or by the library's debug
// information (addr2line) where no exported symbol covers it.
std::string functionAt(const std::string &file, const std::string &symbol) {
    if (symbol.rfind("+0x", 0) != 0)
        return symbol;
    std::string name;
    FILE *p = popen(("addr2line -f -e '" + file + "' " + symbol.substr(1) + " 2>/dev/null").c_str(), "r");
    if (p != nullptr) {
        char line[256];
        if (std::fgets(line, sizeof line, p) != nullptr)
            name = std::string(line, std::strcspn(line, "\n"));
        pclose(p);
    }
    return name.empty() || name == "??" ? symbol : name;
}

// The first frames of a file the shim wrote, past the shim and the C
// library: "libubox.so blob_len < libubus.so ubus_lookup_id" (three at
// most), "" when there is no file.
std::string frames(const std::string &path) {
    std::ifstream in(path);
    std::string file, symbol, chain;
    int n = 0;
    while (n < 3 && in >> file >> symbol) {
        std::string base = file.substr(file.rfind('/') + 1);
        if (chain.empty() && (base.find("failalloc") != std::string::npos || base.rfind("libc.so", 0) == 0))
            continue;
        chain += (chain.empty() ? "" : " < ") + base + " " + functionAt(file, symbol);
        n++;
    }
    return chain;
}

// What the shim saw of the probe's library calls in one run.
struct Calls {
    std::string failedIn = "none", result, crashedIn;
    bool returned = false;
};

Calls readCalls(const std::string &path) {
    Calls c;
    std::ifstream in(path);
    std::string what, call, result;
    while (in >> what >> call) {
        std::getline(in, result);
        if (what == "failed-in")
            c.failedIn = call;
        else if (what == "returned")
            c.returned = true, c.result = result.empty() ? "" : result.substr(1);
        else if (what == "crashed-in")
            c.crashedIn = call;
    }
    return c;
}

// What became of a run whose allocation failed.
enum Outcome {
    SAME,         // the run's normal answer
    ERROR,        // "error" with 255
    CRASH_INSIDE, // a crash inside the call whose allocation failed, before it returned: the library's
    PASSED_OVER,  // another answer, the call having returned success: the library answered without it
    UNCONSULTED,  // another answer after the call returned its failure, which the probe does not consult
    PROBES_FAULT, // a crash after the call returned, or one outside any call: the probe's
};

const char *outcomeName(Outcome o) {
    static const char *const names[] = {"the normal answer",
                                        "error",
                                        "the library crashed inside the call",
                                        "the library answered as if nothing failed",
                                        "another answer, the call's failure not consulted",
                                        "the probe's fault"};
    return names[o];
}

// A call's result that tells success: 0, or a pointer.
bool succeeded(const std::string &result) {
    return result == "0" || result == "a-pointer" || result == "void";
}

Outcome classify(const Result &r, const Result &normal, const Calls &c) {
    bool crashed = r.status > 128 && r.status != 255;
    if (crashed)
        return !c.returned && c.failedIn != "none" && c.crashedIn == c.failedIn ? CRASH_INSIDE : PROBES_FAULT;
    if (r.status == 255 && r.out == "error\n")
        return ERROR;
    if (r.status == normal.status && r.out == normal.out)
        return SAME;
    if (c.failedIn == "none" || !c.returned)
        return PROBES_FAULT;
    return succeeded(c.result) ? PASSED_OVER : UNCONSULTED;
}

// Each library call the probe makes whose allocation can fail, and what a
// failed allocation inside it comes to on the router's libraries; "none"
// is an allocation outside the probe's calls (the C library's own).
struct CallRow {
    const char *call;
    std::set<Outcome> outcomes;
};
// ubus_invoke has no row: it builds its request in the buffer the lookup
// grew, and allocates nothing; ubus_free, uci_perror and uci_free_context
// only give back.
const CallRow kCalls[] = {
    {"ubus_connect", {ERROR}},
    // libuci gives a context without its saved-changes folder when that
    // name cannot be allocated: saved changes are then not read
    {"uci_alloc_context", {ERROR, SAME, PASSED_OVER}},
    // libuci passes over a saved change it cannot allocate
    {"uci_lookup_ptr", {ERROR, SAME, PASSED_OVER}},
    // libubus's lookup crashes in blob_new on its own failed allocation
    {"ubus_lookup_id", {ERROR, CRASH_INSIDE}},
    // a request the library could not build is no call made
    {"blob_buf_init", {ERROR}},
    {"none", {SAME, ERROR}},
};

const CallRow *rowOf(const std::string &call) {
    for (const CallRow &row : kCalls)
        if (call == row.call)
            return &row;
    return nullptr;
}

// What a failure of the test says: the call, what it returned, and where
// the run ended.
std::string faultText(const Result &r, const Calls &c, const std::string &failedFrames,
                      const std::string &crashFrames) {
    std::ostringstream s;
    s << "the allocation failed in " << c.failedIn << " (" << failedFrames << ")";
    if (c.returned && !succeeded(c.result))
        s << ", which returned " << c.result << " to the probe: the probe did not check that result";
    else if (c.returned)
        s << ", which returned " << c.result << " to the probe";
    if (r.status > 128 && r.status != 255)
        s << "; then the probe crashed (exit status " << r.status << ") in "
          << (c.crashedIn.empty() ? "none" : c.crashedIn) << " (" << crashFrames << ")";
    else
        s << "; the probe answered " << sim::printable(r.out) << " with " << r.status;
    return s.str();
}

TEST(Probe, AFailedAllocationEndsInTheVerdictOrError) {
    if (!env("WANPROBE_E2E_EMULATOR").empty() || !env("WANPROBE_E2E_WRAPPER").empty() ||
        env("WANPROBE_E2E_LIBC", "glibc") != "glibc" || !env("WANPROBE_E2E_DRIVER").empty())
        GTEST_SKIP() << "the allocator is preloaded into this build's glibc probe without a wrapper";
    const std::string driver = env("WANPROBE_E2E_DRIVER", SIM_DRIVER), tag = std::to_string(getpid());
    const std::string crashFile = absolutePath("e2e-alloc-crash." + tag),
                      failedInFile = absolutePath("e2e-alloc-failed-in." + tag),
                      callsFile = absolutePath("e2e-alloc-calls." + tag);
    std::map<std::string, std::set<Outcome>> seen;
    for (const char *scenario : {"dslite", "changes-pptp"}) {
        auto run = [&](long failAt, const std::string &countFile) {
            return runCommand(scenarioPath(scenario),
                              {"env", "LD_PRELOAD=" + driver + ":" FAILALLOC_SO,
                               "WANPROBE_FAIL_ALLOC=" + std::to_string(failAt), "WANPROBE_ALLOC_COUNT=" + countFile,
                               "WANPROBE_ALLOC_CRASH=" + crashFile, "WANPROBE_ALLOC_FAILED_IN=" + failedInFile,
                               "WANPROBE_ALLOC_CALLS=" + callsFile, probePath(), "wan26"});
        };
        char countTmpl[] = "e2e-allocs.XXXXXX"; // in the build folder
        close(mkstemp(countTmpl));
        Result normal = run(0, countTmpl);
        long total = 0;
        std::ifstream(countTmpl) >> total;
        unlink(countTmpl);
        ASSERT_EQ("true\n", normal.out) << scenario;
        ASSERT_GT(total, 0) << scenario;
        for (long n = 1; n <= total; n++) {
            SCOPED_TRACE(std::string(scenario) + ": allocation " + std::to_string(n) + " of " + std::to_string(total) +
                         " fails");
            for (const std::string &f : {crashFile, failedInFile, callsFile})
                unlink(f.c_str());
            Result r = run(n, "/dev/null");
            Calls c = readCalls(callsFile);
            Outcome o = classify(r, normal, c);
            seen[c.failedIn].insert(o);
            const CallRow *row = rowOf(c.failedIn);
            EXPECT_NE(nullptr, row) << c.failedIn << " has no row in the table of library calls";
            if (o == PROBES_FAULT || (row != nullptr && row->outcomes.count(o) == 0))
                ADD_FAILURE() << outcomeName(o) << ": " << faultText(r, c, frames(failedInFile), frames(crashFile));
            else if (o == CRASH_INSIDE || o == PASSED_OVER)
                std::cout << scenario << ": allocation " << n << " of " << total << " fails in " << c.failedIn << ": "
                          << outcomeName(o) << " (" << frames(o == CRASH_INSIDE ? crashFile : failedInFile) << ")\n";
        }
    }
    for (const std::string &f : {crashFile, failedInFile, callsFile})
        unlink(f.c_str());
    // the table says what is: each of its calls had an allocation fail
    for (const CallRow &row : kCalls)
        EXPECT_EQ(1u, seen.count(row.call)) << "no allocation failed inside " << row.call << ": its row is stale";
    for (auto &s : seen)
        for (Outcome o : s.second)
            std::cout << "failed inside " << s.first << ": " << outcomeName(o) << "\n";
}
#endif

} // namespace
} // namespace e2e
