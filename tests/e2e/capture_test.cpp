// SPDX-License-Identifier: ISC
// The capture of a router's state, and its replay.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "scenario.h"
#include "table.h"
#include "wire.h"

#include "harness.h"
#include "printable.h"

using testing::HasSubstr;

namespace e2e {
namespace {

// A capture of a router's state, made by the capture script, replays with
// the answer the router gave: the scenario names it, the runner checks it.
TEST(Captured, EveryCapturedScenarioGivesItsExpectedAnswer) {
    const std::string dir = std::string(SCENARIO_DIR) + "/captured";
    std::vector<std::string> files;
    if (DIR *d = opendir(dir.c_str())) {
        // cppcheck-suppress readdirCalled
        while (dirent *e = readdir(d))
            if (std::string(e->d_name).size() > 4 && std::string(e->d_name).rfind(".scn") == std::strlen(e->d_name) - 4)
                files.push_back(dir + "/" + e->d_name);
        closedir(d);
    }
    ASSERT_FALSE(files.empty());
    for (const std::string &file : files) {
        SCOPED_TRACE(file);
        sim::Scenario sc;
        std::string err;
        ASSERT_TRUE(sim::loadScenario(file, sc, err)) << err;
        ASSERT_FALSE(sc.expect.empty());
        Result r = replay(file, sc.expect[0].iface);
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_EQ(sc.expect[0].word + "\n", r.out);
    }
}

// The runner with an expected answer: 0 when the command gives it, 1 and a
// message naming both answers when it does not, 3 and a message naming the
// interfaces expected when there is none for the one asked.
TEST(Captured, TheRunnerChecksTheExpectedAnswer) {
    GeneratedScenario s("config wan 'wan'\n\toption wan_type 'dhcp'\n",
                        std::string("[object network.interface.internet]\nreply {\"proto\": \"pppoe\"}\n"),
                        "expect wan22 false\n");
    Result r = replay(s.path, "wan22");
    EXPECT_EQ("true\n", r.out);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(
        "run: the scenario expects \"false\" with exit status 1 for wan22, the command answered \"true\" with 0\n",
        r.err);
    r = runProbe(s.path, {"wan26"}); // no answer expected for it
    EXPECT_EQ("false\n", r.out);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.err);
    // a replay of it is not taken for a checked one
    r = replay(s.path, "wan26");
    EXPECT_EQ("false\n", r.out);
    EXPECT_EQ(3, r.status);
    EXPECT_EQ("run: the scenario expects nothing for wan26, only for wan22: the answer is not checked\n", r.err);
    if (!env("WANPROBE_E2E_EMULATOR").empty())
        return; // the shell would run under the emulator
    // the right word with the wrong exit status is no match
    r = runCommand(s.path, {"/bin/sh", "-c", "echo false", "wan22"}, Out::Pipe, {"--no-preload"}, Status::Verdict);
    EXPECT_EQ("false\n", r.out);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(
        "run: the scenario expects \"false\" with exit status 1 for wan22, the command answered \"false\" with 0\n",
        r.err);
}

// The scenarios a capture can reproduce: a true or false answer from
// replies that are plain JSON.
bool plainReplies(const std::string &name) {
    sim::Scenario sc;
    std::string err;
    if (!sim::loadScenario(scenarioPath(name), sc, err) || sc.busMissing || sc.noHello || sc.helloVersion != 0 ||
        !sc.afterHello.empty() || !sc.onLookup.empty())
        return false;
    for (const sim::Object &o : sc.objects)
        for (const sim::Action &a : o.status)
            if (a.raw || a.kind == sim::Action::REPLY_OTHER_SEQ || a.kind == sim::Action::REPLY_NO_DATA)
                return false;
    return true;
}

std::vector<Row> capturable() {
    std::vector<Row> out;
    std::vector<std::string> seen;
    for (const Row &row : rows()) {
        if (row.out == nullptr || std::string(row.out) == "error" || !row.runner.empty() || row.args.size() != 1 ||
            std::find(seen.begin(), seen.end(), row.scenario) != seen.end() || !plainReplies(row.scenario))
            continue;
        seen.push_back(row.scenario);
        out.push_back(row);
    }
    return out;
}

// Without the router's tools a capture would record a false state: it
// stops with one line, writing no scenario; so it does when the probe
// answers no word.
TEST(Captured, TheCaptureRefusesToGuess) {
    if (hostToolsOnly())
        GTEST_SKIP() << "runs this build's native probe and bus command";
    ASSERT_EQ(0, access(BUSYBOX, X_OK)) << "busybox is needed (Debian: busybox)";
    char tmpl[] = "e2e-badprobe.XXXXXX"; // in the build folder
    close(mkstemp(tmpl));
    const std::string bad = std::string(tmpl);
    std::ofstream(bad) << "#!/bin/sh\necho 'ld.so: no such file' >&2\nexit 127\n";
    chmod(bad.c_str(), 0755);
    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    const std::string badPath = std::string(cwd) + "/" + bad;
    struct Case {
        std::vector<std::string> without, args;
        int status;
        std::string err;
    } cases[] = {
        {{"uci"}, {"wan26"}, 1, "capture: not found: uci; nothing captured\n"},
        {{"ubus"}, {"wan26"}, 1, "capture: not found: ubus; nothing captured\n"},
        {{"uci", "ubus"}, {"wan26"}, 1, "capture: not found: uci, ubus; nothing captured\n"},
        {{"wanprobe"},
         {"wan26"},
         1,
         "capture: not found: the probe wanprobe (--probe PATH names it); nothing captured\n"},
        {{"wanprobe"},
         {"--probe", "/nonexistent/wanprobe", "wan26"},
         1,
         "capture: not found: the probe /nonexistent/wanprobe; nothing captured\n"},
        {{},
         {"--probe", badPath, "wan26"},
         1,
         "capture: the probe " + badPath +
             " answered no word (exit status 127, output: ld.so: no such file); nothing captured\n"},
        // a probe installed elsewhere, named
        {{"wanprobe"}, {"--probe", WANPROBE_BIN, "wan26"}, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.err);
        RouterTools tools(c.without);
        Result r = tools.capture(scenarioPath("dslite"), c.args);
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ(c.err, r.err);
        if (c.status != 0) {
            EXPECT_EQ("", r.out);
        } else {
            EXPECT_THAT(r.out, HasSubstr("expect wan26 true\n")) << r.out;
        }
    }
    unlink(bad.c_str());
}

// The lines of text that begin with one of the decision's words, each
// without what comes before that word ("# " in a capture).
std::vector<std::string> decisionLines(const std::string &text, const std::string &lead) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        for (const char *word : {"WAN type: ", "object asked: ", "protocol: ", "bit tested: "})
            if (line.compare(0, lead.size() + std::strlen(word), lead + word) == 0)
                lines.push_back(line.substr(lead.size()));
    return lines;
}

std::string causeOf(const std::string &trace) {
    size_t at = trace.rfind("\ncause: ");
    return at == std::string::npos ? "" : trace.substr(at + 1);
}

// A capture of a router that answers "error" names the step that explains
// it, says what the probe decided as the runner's trace does, and replays
// with the same answer and the same cause as the router it was made on.
TEST(Captured, AnErrorCaptureReplaysWithItsCause) {
    if (hostToolsOnly())
        GTEST_SKIP() << "runs this build's native probe and bus command";
    ASSERT_EQ(0, access(BUSYBOX, X_OK)) << "busybox is needed (Debian: busybox)";
    struct Case {
        const char *scenario, *iface, *why;
    } cases[] = {
        {"bus-missing", "wan26", "# error: there is no bus daemon\n"},
        {"syntax-error", "wan26",
         "# error: the configuration cannot be read (uci: Parse error (EOF with unterminated ') at line 2, byte 23)\n"},
        {"package-missing", "wan26",
         "# error: the configuration cannot be read (no file /etc/config/network_sync (uci: Entry not found))\n"},
        {"changes-no-file", "wan26",
         "# error: the configuration cannot be read (no file /etc/config/network_sync (uci: Entry not found))\n"},
        {"no-objects", "wan26", "# error: there is no object to ask\n"},
        {"l2tp-internet-only", "wan26", "# error: there is no object to ask\n"},
        {"driver-error", "wanfail", "# error: the driver refused the request with error EIO 5\n"},
    };
    RouterTools tools;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.scenario) + " " + c.iface);
        Result cap = tools.capture(scenarioPath(c.scenario), {c.iface});
        ASSERT_EQ(0, cap.status) << cap.err;
        EXPECT_THAT(cap.out, HasSubstr(std::string("expect ") + c.iface + " error")) << cap.out;
        EXPECT_THAT(cap.out, HasSubstr(c.why)) << cap.out;
        TextFile file(cap.out, "e2e-captured.XXXXXX");
        Result original = runProbe(scenarioPath(c.scenario), {c.iface}, Out::Pipe, {"--trace"});
        Result again = replay(file.path, c.iface, {"--trace"});
        EXPECT_EQ(0, again.status) << again.err << "\n" << cap.out;
        EXPECT_EQ("error\n", again.out);
        EXPECT_NE("", causeOf(original.err)) << original.err;
        EXPECT_EQ(causeOf(original.err), causeOf(again.err)) << again.err << "\n" << cap.out;
        EXPECT_EQ(decisionLines(original.err, ""), decisionLines(cap.out, "# ")) << original.err << "\n" << cap.out;
    }
}

// The capture's reasons read the WAN type as the probe does: an option's
// whole value, blanks, tabs and quotes in it; a list's first value. They
// are the runner's decision on the captured file, line for line, and name
// the object the probe asked.
TEST(Captured, TheReasonsReadTheWanTypeAsTheProbeDoes) {
    if (hostToolsOnly())
        GTEST_SKIP() << "runs this build's native probe and bus command";
    struct Case {
        const char *lines, *type, *asked;
    } cases[] = {
        {"\toption wan_type 'pptp over vpn'\n", "pptp over vpn", "network.interface.internet"},
        {"\toption wan_type 'pptp'\n", "pptp", "network.interface.wan"},
        {"\toption wan_type 'pptp '\n", "pptp ", "network.interface.internet"},
        {"\toption wan_type \"l2tp's\"\n", "l2tp's", "network.interface.internet"},
        {"\toption wan_type 'l2tp\tx'\n", "l2tp\tx", "network.interface.internet"},
        {"\tlist wan_type 'l2tp'\n\tlist wan_type 'x y'\n", "l2tp", "network.interface.wan"},
        {"\tlist wan_type 'p q'\n\tlist wan_type 'pptp'\n", "p q", "network.interface.internet"},
    };
    RouterTools tools;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lines);
        TextFile scn(std::string("[config network_sync]\nconfig wan 'wan'\n") + c.lines +
                     "[object network.interface.internet]\nreply {\"proto\": \"dhcp\"}\n"
                     "[object network.interface.wan]\nreply {\"proto\": \"pptp\"}\n[driver]\nwan22 0x00400000\n");
        Result cap = tools.capture(scn.path, {"--no-mask", "wan22"});
        ASSERT_EQ(0, cap.status) << cap.err;
        TextFile file(cap.out, "e2e-captured.XXXXXX");
        Result traced = runProbe(file.path, {"wan22"}, Out::Pipe, {"--trace"});
        std::vector<std::string> reasons = decisionLines(cap.out, "# ");
        EXPECT_EQ(decisionLines(traced.err, ""), reasons) << traced.err << "\n" << cap.out;
        ASSERT_EQ(4u, reasons.size()) << cap.out;
        EXPECT_EQ("WAN type: '" + sim::printable(c.type) + "'", reasons[0]);
        EXPECT_EQ(0u, reasons[1].find(std::string("object asked: ") + c.asked)) << reasons[1];
    }
}

// The driver row is the driver's own word, as statusword reads it; without
// statusword it is derived from the probe's answer, and says so. A name
// the kernel knows no interface of is refused in one line, with it.
TEST(Captured, TheDriverRowIsTheDriversOwnWord) {
    if (hostToolsOnly())
        GTEST_SKIP() << "runs this build's native probe and bus command";
    RouterTools tools, without({"statusword"});
    struct Case {
        const RouterTools &tools;
        const char *iface, *row;
    } cases[] = {
        {tools, "wan26", "# the driver's own answer, read by statusword as the probe reads it\nwan26 0xffbfffff\n"},
        {tools, "wannone", "# the driver's own answer, read by statusword as the probe reads it\nwannone 0x00000000\n"},
        {tools, "lo", "# the driver's own answer, read by statusword as the probe reads it\nlo error EOPNOTSUPP 95\n"},
        {without, "wan26",
         "# derived from the probe's answer (no statusword here to read the driver's word): the\n"
         "# bit it tested (26) carries the answer, the other one the opposite\nwan26 0x04000000\n"},
        {without, "nosuch0", "(ip link show nosuch0: "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.iface);
        Result cap = c.tools.capture(scenarioPath("dslite"), {c.iface});
        ASSERT_EQ(0, cap.status) << cap.err;
        EXPECT_THAT(cap.out, HasSubstr(c.row));
        TextFile file(cap.out, "e2e-captured.XXXXXX");
        Result again = replay(file.path, c.iface);
        EXPECT_EQ(0, again.status) << again.err << "\n" << cap.out;
    }
    // the loopback's driver, the kernel's, refuses the request: its error is recorded
    Result lo = tools.capture(scenarioPath("dslite"), {"lo"});
    EXPECT_THAT(lo.out, HasSubstr("# error: the driver refused the request with error EOPNOTSUPP 95\n"));
    Result cap = tools.capture(scenarioPath("dslite"), {"nosuch0"});
    EXPECT_TRUE(refused(
        cap, "capture: there is no interface nosuch0 here (the driver request fails with ENODEV, no such device); "
             "nothing captured\n"));
}

// A daemon whose socket is there but that does not greet as a daemon does
// is no state the capture can tell from the router's ubus: it refuses.
TEST(Captured, ADaemonThatDoesNotGreetIsNotCaptured) {
    if (hostToolsOnly())
        GTEST_SKIP() << "runs this build's native probe and bus command";
    RouterTools tools;
    Result cap = tools.capture(scenarioPath("hello-version"), {"wan26"});
    EXPECT_TRUE(
        refused(cap, "capture: ubus cannot connect, yet a bus socket is there (/var/run/ubus/ubus.sock): a daemon that "
                     "does not answer as one, a state the capture cannot tell; nothing captured\n"));
}

// The router's package database as a scenario has it: which one, and
// each package's line; nothing without one.
std::vector<std::string> packages(const sim::Scenario &sc) {
    std::vector<std::string> v;
    if (sc.hasPackages)
        v.push_back(sc.packageDb == sim::PackageDb::APK ? "apk" : "opkg");
    for (const sim::Package &p : sc.packages)
        v.push_back(p.name + " " + p.version);
    return v;
}

// The replies of each object, field table by field table.
std::map<std::string, std::vector<std::vector<uint8_t>>> replies(const sim::Scenario &sc) {
    std::map<std::string, std::vector<std::vector<uint8_t>>> m;
    for (const sim::Object &o : sc.objects) {
        auto &v = m[o.path];
        for (const sim::Action &a : o.status)
            if (a.kind == sim::Action::REPLY)
                v.push_back(a.bytes);
    }
    return m;
}

// One attribute of a field table: a blobmsg field's type, name and value,
// or, for an attribute that is none, only the length of its body.
struct Field {
    bool named = false;
    unsigned type = 0;
    std::string name;
    const uint8_t *value = nullptr;
    size_t len = 0;
};

Field fieldOf(const blob_attr *a) {
    Field f;
    const uint8_t *body = reinterpret_cast<const uint8_t *>(a) + wire::kAttrHdrLen;
    size_t bodyLen = wire::attrRawLen(a) - wire::kAttrHdrLen;
    f.len = bodyLen;
    if (!wire::attrExtended(a) || bodyLen < 2)
        return f;
    size_t nameLen = wire::getBe16(body), at = std::min(wire::padLen(2 + nameLen + 1), bodyLen);
    f.named = true;
    f.type = wire::attrId(a);
    f.name.assign(reinterpret_cast<const char *>(body) + 2, std::min(nameLen, bodyLen - 2));
    f.value = body + at;
    f.len = bodyLen - at;
    return f;
}

// A field table without its values: each field's type and name, a string's
// length, a number's width, tables and arrays nested; the top-level proto
// whole, as the probe reads it.
std::string shape(const uint8_t *data, size_t len, bool top) {
    std::string out;
    wire::walkAttrs(data, len, [&](const blob_attr *a) {
        Field f = fieldOf(a);
        if (!f.named) {
            out += "raw " + std::to_string(f.len) + ";";
            return true;
        }
        out += std::to_string(f.type) + " " + f.name;
        if (f.type == BLOBMSG_TYPE_TABLE || f.type == BLOBMSG_TYPE_ARRAY)
            out += " {" + shape(f.value, f.len, false) + "}";
        else if (f.type == BLOBMSG_TYPE_STRING && top && f.name == "proto")
            out += " = " + std::string(reinterpret_cast<const char *>(f.value), f.len);
        else if (f.type != BLOBMSG_TYPE_STRING) // a masked string keeps nothing of its length
            out += " of " + std::to_string(f.len);
        out += ";";
        return true;
    });
    return out;
}

std::map<std::string, std::vector<std::string>> shapes(const sim::Scenario &sc) {
    std::map<std::string, std::vector<std::string>> m;
    for (auto &o : replies(sc))
        for (auto &r : o.second)
            m[o.first].push_back(shape(r.data(), r.size(), true));
    return m;
}

// Values that survived masking, named by their fields: each string but the
// top-level proto that is neither a value's number, xN, nor masked as
// captures were before (no letter or digit but x, X and 0); each number
// that is neither a value's number, of 32 bits or 64, nor of the digits 1
// and 3 alone.
bool numberedString(const std::string &v) {
    return v.size() > 1 && v[0] == 'x' && v.find_first_not_of("0123456789", 1) == std::string::npos;
}
bool numbered(long long v) {
    return (v > 0 && v < 100000) || (v > 2147483648LL && v < 2147483648LL + 100000);
}
std::vector<std::string> unmasked(const uint8_t *data, size_t len, bool top) {
    std::vector<std::string> left;
    wire::walkAttrs(data, len, [&](const blob_attr *a) {
        Field f = fieldOf(a);
        if (!f.named)
            return true;
        const std::string &name = f.name;
        const uint8_t *v = f.value;
        size_t n = f.len;
        std::string value;
        switch (f.type) {
        case BLOBMSG_TYPE_TABLE:
        case BLOBMSG_TYPE_ARRAY: {
            std::vector<std::string> inner = unmasked(v, n, false);
            left.insert(left.end(), inner.begin(), inner.end());
            return true;
        }
        case BLOBMSG_TYPE_STRING:
            value = std::string(reinterpret_cast<const char *>(v), n > 0 ? n - 1 : 0);
            if ((top && name == "proto") || numberedString(value))
                return true;
            for (char c : value)
                if (std::isalnum(static_cast<unsigned char>(c)) && c != 'x' && c != 'X' && c != '0')
                    return left.push_back(name + ": \"" + value + "\""), true;
            return true;
        case BLOBMSG_TYPE_INT8: // booleans stay as they are
            return true;
        case BLOBMSG_TYPE_INT32:
        case BLOBMSG_TYPE_INT64:
            value = std::to_string(n == 4 ? static_cast<long long>(static_cast<int32_t>(wire::getBe32(v)))
                                          : static_cast<long long>((static_cast<uint64_t>(wire::getBe32(v)) << 32) |
                                                                   wire::getBe32(v + 4)));
            if (value.find_first_not_of("-13") != std::string::npos && !numbered(std::stoll(value)))
                left.push_back(name + ": " + value);
            return true;
        default:
            return true;
        }
    });
    return left;
}

std::vector<std::string> unmasked(const sim::Scenario &sc) {
    std::vector<std::string> left;
    for (auto &o : replies(sc))
        for (auto &r : o.second) {
            std::vector<std::string> v = unmasked(r.data(), r.size(), true);
            left.insert(left.end(), v.begin(), v.end());
        }
    return left;
}

// A router's status reply carries its addresses, prefixes, next hops, DNS
// servers, search domains and host name: masked, none of them stays, and
// the committed captures are masked too; --no-mask keeps them.
TEST(Captured, NoReplyValueButProtoSurvivesMasking) {
    for (const char *file : {"captured/pptp-saved-change"}) {
        sim::Scenario sc;
        std::string err;
        ASSERT_TRUE(sim::loadScenario(scenarioPath(file), sc, err)) << err;
        EXPECT_EQ(std::vector<std::string>(), unmasked(sc)) << file;
    }
    if (hostToolsOnly())
        return; // the rest runs this build's native probe and bus command
    GeneratedScenario rich("config wan 'wan'\n\toption wan_type 'dhcp'\n",
                           "[object network.interface.internet]\n"
                           "reply {\"up\": true, \"proto\": \"dslite\", \"l3_device\": \"ds-wan6\", \"uptime\": 98765, "
                           "\"ipv4-address\": [{\"address\": \"203.0.113.77\", \"mask\": 29}], "
                           "\"ipv6-prefix\": [{\"address\": \"2001:db8:4a::\", \"mask\": 56}], "
                           "\"route\": [{\"target\": \"0.0.0.0\", \"nexthop\": \"203.0.113.73\"}], "
                           "\"dns-server\": [\"198.51.100.53\"], \"dns-search\": [\"home.example.net\"], "
                           "\"data\": {\"hostname\": \"Kitchen-Router-7\", \"lease\": 3000000000, \"ratio\": 0.25}}\n");
    RouterTools tools;
    Result masked = tools.capture(rich.path, {"wan26"});
    ASSERT_EQ(0, masked.status) << masked.err;
    Result kept = tools.capture(rich.path, {"--no-mask", "wan26"});
    ASSERT_EQ(0, kept.status) << kept.err;
    for (const char *value : {"ds-wan6", "98765", "203.0.113.77", "2001:db8:4a::", "203.0.113.73", "198.51.100.53",
                              "home.example.net", "Kitchen-Router-7", "3000000000", "0.25"}) {
        EXPECT_EQ(std::string::npos, masked.out.find(value)) << value << " in\n" << masked.out;
        EXPECT_THAT(kept.out, HasSubstr(value)) << value << " not in\n" << kept.out;
    }
    EXPECT_THAT(masked.out, HasSubstr("\t\"proto\": \"dslite\",\n")) << masked.out;
    // what triage needs and holds no secret stays: the interface's state
    EXPECT_THAT(masked.out, HasSubstr("\t\"up\": true,\n")) << masked.out;
    TextFile file(masked.out, "e2e-captured.XXXXXX");
    sim::Scenario sc;
    std::string err;
    ASSERT_TRUE(sim::loadScenario(file.path, sc, err)) << err;
    EXPECT_EQ(std::vector<std::string>(), unmasked(sc));
    Result r = replay(file.path, "wan26");
    EXPECT_EQ(0, r.status) << r.err;
}

class RoundTrip : public testing::TestWithParam<Row> {};

// capture on the simulated router, with the bus command and the probe on
// the PATH; the captured file replays with the same answer and holds the
// same package database, or none; with --no-mask
// it has the same replies field for field, masked the same fields with the
// same types and lengths and the same proto.
TEST_P(RoundTrip, TheCaptureReplaysAsTheRouter) {
    if (hostToolsOnly())
        GTEST_SKIP() << "runs this build's native probe and bus command";
    const Row &row = GetParam();
    const std::string iface = row.args[0];
    // on a router the shell and the tools are busybox's applets
    ASSERT_EQ(0, access(BUSYBOX, X_OK)) << "busybox is needed (Debian: busybox)";
    RouterTools tools;
    sim::Scenario original;
    std::string err;
    ASSERT_TRUE(sim::loadScenario(scenarioPath(row.scenario), original, err)) << err;
    for (bool masked : {true, false}) {
        SCOPED_TRACE(masked ? "masked" : "--no-mask");
        std::vector<std::string> args = {iface};
        if (!masked)
            args.insert(args.begin(), "--no-mask");
        Result cap = tools.capture(scenarioPath(row.scenario), args);
        ASSERT_EQ(0, cap.status) << cap.err;
        TextFile file(cap.out, "e2e-captured.XXXXXX");
        sim::Scenario captured;
        ASSERT_TRUE(sim::loadScenario(file.path, captured, err)) << err << "\n" << cap.out;
        ASSERT_EQ(1u, captured.expect.size());
        EXPECT_EQ(iface, captured.expect[0].iface);
        EXPECT_EQ(row.out, captured.expect[0].word);
        EXPECT_EQ(row.err, captured.expect[0].err + (captured.expect[0].err.empty() ? "" : "\n"));
        // the package database, never masked; or a line that there is none
        EXPECT_EQ(packages(original), packages(captured)) << cap.out;
        if (!original.hasPackages) {
            EXPECT_THAT(cap.out, HasSubstr("\n# packages: no package database (/usr/lib/opkg/status, "
                                           "/lib/apk/db/installed)\n"));
        }
        Result r = replay(file.path, iface);
        EXPECT_EQ(0, r.status) << r.err << "\n" << cap.out;
        EXPECT_EQ(std::string(row.out) + "\n", r.out);
        // the capture's reasons are the runner's decision, line for line: on
        // the capture itself, whose values are masked as its reasons are,
        // and without masking on the original too
        Result traced = runProbe(file.path, {iface}, Out::Pipe, {"--trace"});
        EXPECT_EQ(decisionLines(traced.err, ""), decisionLines(cap.out, "# ")) << traced.err << "\n" << cap.out;
        EXPECT_EQ(4u, decisionLines(cap.out, "# ").size()) << cap.out;
        // where the router's interface service answers, its replies are
        // its own, which the scenario does not hold
        bool service = sim::playsService(original);
        if (masked) {
            if (!service) {
                EXPECT_EQ(shapes(original), shapes(captured)) << cap.out;
            }
        } else {
            if (!service) {
                EXPECT_EQ(replies(original), replies(captured)) << cap.out;
            }
            traced = runProbe(scenarioPath(row.scenario), {iface}, Out::Pipe, {"--trace"});
            EXPECT_EQ(decisionLines(traced.err, ""), decisionLines(cap.out, "# ")) << traced.err << "\n" << cap.out;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Captured, RoundTrip, testing::ValuesIn(capturable()), rowName);

} // namespace
} // namespace e2e
