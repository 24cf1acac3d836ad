// SPDX-License-Identifier: ISC
// The scenario reader: replies as JSON lines or as "ubus call" prints them,
// and malformed replies named by file and line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "decision.h"
#include "events.h"
#include "printable.h"
#include "scenario.h"
#include "trace.h"

using testing::HasSubstr;

namespace {

// A scenario text as a file that lives as long as the object, for a loader that takes a path. The
// destructor removes it, also when an assertion leaves the test early.
struct ScenarioFile {
    std::string path;
    explicit ScenarioFile(const std::string &text) {
        char tmpl[] = "scenario-test.XXXXXX"; // in the build folder
        // mkstemp writes the name over the X's, so tmpl has to be an array that can be changed.
        // The descriptor is closed at once because the file is opened again by name.
        close(mkstemp(tmpl));
        path = tmpl;
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before anyone loads the file.
        std::ofstream(path, std::ios::binary) << text;
    }
    ~ScenarioFile() { unlink(path.c_str()); }
};

// Loads the text and gives the encoded bytes of the first reply of the first object. If the load
// fails, it gives no bytes and puts the message in *error when the caller passed one. A text that
// loads without an object or a reply makes at() throw, which fails the test.
std::vector<uint8_t> firstReply(const std::string &text, std::string *error = nullptr) {
    ScenarioFile f(text);
    sim::Scenario sc;
    std::string err;
    if (!sim::loadScenario(f.path, sc, err)) {
        // The file's name is random, so it is cut off with its colon: "scenario-test.abcdef:2:
        // reply: ..." becomes "2: reply: ...". A message without a colon stays whole, as npos + 1
        // is 0.
        if (error != nullptr)
            *error = err.substr(err.find(':') + 1); // without the file's name
        return {};
    }
    return sc.objects.at(0).status.at(0).bytes;
}

} // namespace

// The two forms differ in what must not matter: line breaks and tabs, a blank line inside an empty
// list or object, and 0.500000 against 0.5. Equal bytes mean that the order, types and values of
// the fields agree.
TEST(Scenario, AReplyPrintedByUbusCallGivesTheSameFieldsAsOneLine) {
    const std::string block = "[object network.interface.internet]\n"
                              "reply {\n"
                              "\t\"up\": true,\n"
                              "\t\"uptime\": 5000000000,\n"
                              "\t\"ratio\": 0.500000,\n"
                              "\t\"route\": [\n"
                              "\t\t\n"
                              "\t],\n"
                              "\t\"data\": {\n"
                              "\t\t\n"
                              "\t},\n"
                              "\t\"proto\": \"dslite\"\n"
                              "}\n"
                              "status 0\n";
    const std::string line =
        "[object network.interface.internet]\n"
        "reply {\"up\": true, \"uptime\": 5000000000, \"ratio\": 0.5, \"route\": [], \"data\": {}, "
        "\"proto\": \"dslite\"}\n";
    std::vector<uint8_t> a = firstReply(block), b = firstReply(line);
    // Two failed loads would both give no bytes and compare equal, and the lines below read from
    // a.
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a, b);
    // fields in the text's order, types as the router's tools make them
    const uint8_t up[] = {0x87, 0, 0, 0x0d, 0, 2, 'u', 'p', 0, 0, 0, 0, 1};
    // The field is 4 bytes of header, 2 of name length, "up" with its NUL, 3 of padding and 1 of
    // value: 13 in all, the 0x0d in its header.
    EXPECT_TRUE(std::equal(std::begin(up), std::end(up), a.begin()));
    // The first field's 13 bytes are padded to 16, so byte 16 begins the header of "uptime": the
    // name bit 0x80 with type 4. The number is past the 4294967295 that 32 bits can hold.
    EXPECT_EQ(0x84, a[16]) << "5000000000 needs INT64";
}

TEST(Scenario, AMalformedReplyIsNamedByItsLine) {
    struct Case {
        const char *name, *text, *error;
    } cases[] = {
        {"trailing text", "[object x]\nreply {\"a\": 1} x\n", "2: reply: bad JSON: unexpected character"},
        {"single quotes", "[object x]\nreply {'a': 1}\n", "2: reply: bad JSON: single quotes"},
        {"NaN", "[object x]\nreply {\"a\": NaN}\n", "2: reply: bad JSON: NaN or Infinity"},
        {"no number", "[object x]\nreply {\"a\": 1-2}\n", "2: reply: bad JSON: number expected"},
        {"comment", "[object x]\nreply {\"a\": 1 /* c */}\n",
         "2: reply: bad JSON: object value separator ',' expected"},
        {"not an object", "[object x]\nreply [1]\n", "2: reply: not a JSON object"},
        {"never ends", "# a\n[object x]\nreply {\n\t\"a\": 1,\n", "3: reply: the JSON does not end"},
        {"the line after a block", "[object x]\nreply {\n\t\"a\": 1\n}\nbogus\n", "5: unknown step 'bogus'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // New for each case, so that a message left by the case before cannot pass for this one's.
        std::string error;
        EXPECT_TRUE(firstReply(c.text, &error).empty());
        EXPECT_EQ(c.error, error);
    }
}

// The cause of an "error" comes from the kinds of the events, not their
// words: the same kinds with other words give the same cause.
// What only the scripted daemon plays needs a line saying why; everything
// else is the router's daemon's, or its interface service's.
TEST(Scenario, AFormOnlyTheScriptedDaemonPlaysNeedsItsLine) {
    struct Case {
        const char *text, *form; // form: "" when the router's daemon plays it
    } cases[] = {
        {"[bus]\nno-hello\n", "[bus] no-hello"},
        {"[bus]\nhello-version 1\n", "[bus] hello-version 1"},
        {"[bus]\nafter-hello hangup\n", "[bus] after-hello"},
        {"[bus]\non-lookup silent\n", "[bus] on-lookup"},
        {"[object a]\nreply-other-seq {}\n", "[object a]'s reply-other-seq"},
        {"[object a]\nreply-no-data\n", "[object a]'s reply-no-data"},
        {"[object a]\nhangup\n", "[object a]'s hangup"},
        {"[object a]\ntruncated\n", "[object a]'s truncated"},
        {"[object a]\noversize\n", "[object a]'s oversize"},
        {"[object a]\nid 7\n", "[object a]'s id or type, which the router's daemon picks itself"},
        {"[object a]\ntype 7\n", "[object a]'s id or type, which the router's daemon picks itself"},
        {"[object a]\n[object a]\n", "[object a] given twice"},
        // what the router's daemon plays
        {"[bus]\nhello-version 0\n", ""},
        {"[bus]\nmissing\n", ""},
        {"[object a]\nreply {\"proto\": \"x\"}\ndelay 5\nreply-raw 00\nstatus 3\n", ""},
        {"[object a]\nsilent\n", ""},
        {"[object a]\nno-method\n[object b]\n", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        sim::Scenario sc;
        std::string err;
        bool read = sim::parseScenarioText(c.text, "s.scn", sc, err);
        EXPECT_EQ(c.form, sim::scriptedForm(sc));
        EXPECT_EQ(*c.form == '\0', read) << err;
        if (*c.form != '\0') {
            EXPECT_EQ(std::string("s.scn: ") + c.form +
                          " is played by the scripted daemon only: say why in a line 'scripted: REASON'",
                      err);
        }
        std::string with = std::string("scripted: the reason\n") + c.text;
        ASSERT_TRUE(sim::parseScenarioText(with, "s.scn", sc, err)) << err;
        EXPECT_EQ("the reason", sc.scripted);
    }
    sim::Scenario sc;
    std::string err;
    EXPECT_FALSE(sim::parseScenarioText("scripted:\n", "s.scn", sc, err));
    EXPECT_THAT(err, HasSubstr("scripted: needs its reason"));
}

// The router's interface service answers where the scenario gives its
// configuration and no objects, and the router's daemon carries it.
TEST(Scenario, TheInterfaceServicePlaysWhereTheNetworkConfigurationIsGiven) {
    struct Case {
        const char *text;
        bool service;
    } cases[] = {
        {"[config network]\nconfig interface 'wan'\n", true},
        {"[config network 0]\n", true},
        {"[config]\nconfig wan 'wan'\n", false},
        {"[config network]\n[object network.interface.wan]\n", false},
        {"[config network]\n[bus]\nmissing\n", false},
        {"scripted: why\n[config network]\n", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        sim::Scenario sc;
        std::string err;
        ASSERT_TRUE(sim::parseScenarioText(c.text, "s.scn", sc, err)) << err;
        EXPECT_EQ(c.service, sim::playsService(sc));
    }
}

// A driver's error by its number on the router's processor, and by its
// name where the capture gave one; anything else is refused in one line.
TEST(Scenario, ADriverErrorIsReadByItsNameAndItsNumber) {
    struct Case {
        const char *row;
        bool read;
        int error;
        const char *name;
    } cases[] = {
        {"wan26 error 5", true, 5, ""},
        {"wan26 error EOPNOTSUPP 122", true, 122, "EOPNOTSUPP"},
        {"wan26 error E2BIG 7", true, 7, "E2BIG"},
        {"wan26 error  EIO   5 ", true, 5, "EIO"},
        {"wan26 0x04000000", true, 0, ""},
        {"wan26 error eopnotsupp 95", false, 0, ""},
        {"wan26 error EOPNOTSUPP", false, 0, ""},
        {"wan26 error E 5", false, 0, ""},
        {"wan26 error EOPNOT-SUPP 95", false, 0, ""},
        {"wan26 error EABCDEFGHIJKLMNOP 5", false, 0, ""},
        {"wan26 error EIO 5 6", false, 0, ""},
        {"wan26 error EIO 0", false, 0, ""},
        {"wan26 error 5 EIO", false, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.row);
        sim::Scenario sc;
        std::string err;
        bool read = sim::parseScenarioText(std::string("[driver]\n") + c.row + "\n", "s.scn", sc, err);
        EXPECT_EQ(c.read, read) << err;
        if (!read) {
            EXPECT_THAT(err, HasSubstr("s.scn:2: driver lines are: IFNAME STATUSWORD, or IFNAME error [NAME] CODE"));
            continue;
        }
        ASSERT_EQ(1u, sc.driver.size());
        EXPECT_EQ(c.error, sc.driver[0].error);
        EXPECT_EQ(c.name, sc.driver[0].errorName);
    }
}

TEST(Trace, TheCauseOfAnErrorIsToldFromTheKindsOfEventsAlone) {
    struct Case {
        std::vector<const char *> kinds;
        const char *cause; // its beginning
    } cases[] = {
        {{}, "the probe never connected to the bus"},
        {{SIM_EV_NO_GREETING}, "the daemon's greeting failed"},
        {{SIM_EV_GREETING, SIM_EV_AFTER_GREETING}, "the daemon's greeting failed"},
        {{SIM_EV_GREETING, SIM_EV_CLOSED}, "the probe asked nothing on the bus"},
        {{SIM_EV_GREETING, SIM_EV_LOOKUP_FAULT}, "a lookup was not answered as a lookup is"},
        {{SIM_EV_GREETING, SIM_EV_NOT_FOUND}, "no interface object to ask"},
        {{SIM_EV_GREETING, SIM_EV_FOUND, SIM_EV_CALL, SIM_EV_KERNEL_REFUSED}, "the kernel (the simulated driver"},
        {{SIM_EV_GREETING, SIM_EV_FOUND, SIM_EV_CALL, SIM_EV_DRIVER_REFUSED}, "the driver failed the request with"},
        {{SIM_EV_GREETING, SIM_EV_FOUND, SIM_EV_CALL, SIM_EV_WORD}, "the driver gave a status word"},
        {{SIM_EV_GREETING, SIM_EV_FOUND, SIM_EV_CALL}, "the probe ended before it asked the driver"},
    };
    for (const Case &c : cases) {
        for (const char *words : {"the usual words", "no greeting: lookup of the kernel refused it: call of x"}) {
            SCOPED_TRACE(std::string(c.cause) + " / " + words);
            sim::Trace t;
            for (const char *kind : c.kinds)
                t.events.push_back({0, "bus", kind, "-", words});
            sim::Scenario sc;
            EXPECT_EQ(0u, sim::errorCause(t, sc, "/var/run/ubus/ubus.sock", "eth9", 0.1).find(c.cause));
        }
    }
    sim::Trace t;
    sim::Scenario sc;
    EXPECT_THAT(sim::errorCause(t, sc, "/s", "eth9", sim::kRunBoundMs / 1000.0), HasSubstr("10 s bound"));
    EXPECT_EQ(std::string::npos, sim::errorCause(t, sc, "/s", "eth9", 1.0).find("10 s bound"));
    // a name the probe refuses before it connects: 15 bytes is the most
    EXPECT_EQ(0u, sim::errorCause(t, sc, "/s", "abcdefghijklmnop", 1.0).find("the interface name is 16 bytes long"));
    EXPECT_EQ(0u, sim::errorCause(t, sc, "/s", "abcdefghijklmno", 1.0).find("the probe never connected"));
}

// A driver's refusal is told by the error it returned, by name and number;
// only the errors that mean so say "no such interface" or "not known".
TEST(Trace, TheDriversRefusalNamesItsError) {
    // data is the error's name and number with a slash between: "EIO/5" is told as "EIO (error
    // 5)". With "?" for the name, only the number can be told, as in "error code 77". cause is the
    // beginning of the expected text.
    struct Case {
        const char *kind, *data, *cause;
    } cases[] = {
        {SIM_EV_DRIVER_REFUSED, "EIO/5", "the driver failed the request with EIO (error 5)"},
        {SIM_EV_DRIVER_REFUSED, "?/77", "the driver failed the request with error code 77"},
        {SIM_EV_DRIVER_REFUSED, "ENODEV/19", "there is no such interface: the driver failed the request with ENODEV"},
        {SIM_EV_KERNEL_REFUSED, "ENODEV/19",
         "there is no such interface: the kernel (the simulated driver has "
         "none of that name) failed the request with ENODEV (error 19)"},
        {SIM_EV_DRIVER_REFUSED, "EOPNOTSUPP/95",
         "the interface's driver does not know the request: the driver "
         "failed it with EOPNOTSUPP (error 95)"},
        {SIM_EV_DRIVER_REFUSED, "EINVAL/22", "the interface's driver does not know the request"},
        {SIM_EV_KERNEL_REFUSED, "ENOTTY/25", "the interface's driver does not know the request: the kernel"},
        // MIPS numbers EOPNOTSUPP 122: the name decides, not the number
        {SIM_EV_DRIVER_REFUSED, "EOPNOTSUPP/122", "the interface's driver does not know the request"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.data);
        sim::Trace t;
        // The run has to get as far as the call first, so that the refusal added after these is
        // what ended it.
        for (const char *kind : {SIM_EV_GREETING, SIM_EV_FOUND, SIM_EV_CALL})
            t.events.push_back({0, "bus", kind, "-", ""});
        t.events.push_back({0, "driver", c.kind, c.data, ""});
        sim::Scenario sc;
        std::string cause = sim::errorCause(t, sc, "/s", "eth9", 0.1);
        EXPECT_EQ(0u, cause.find(c.cause)) << cause;
        // For every other error the phrase may not appear anywhere in the text, not just at its
        // beginning. The two ENODEV cases are left out because there it is the right cause.
        if (std::string(c.data).compare(0, 6, "ENODEV") != 0) {
            EXPECT_EQ(std::string::npos, cause.find("no such interface")) << cause;
        }
    }
}

namespace {

// The events of a run, and the decision's lines and answer for them.
struct DecisionEvent {
    const char *kind, *data;
};
struct DecisionCase {
    std::vector<DecisionEvent> events;
    std::vector<std::string> lines;
    std::string answer = "error"; // the answer the lines give
};

// The scenario the cases are decided on: the wan object answers pppoe, the
// internet object dslite, then pppoe.
sim::Scenario decisionScenario() {
    sim::Scenario sc;
    std::string err;
    EXPECT_TRUE(sim::parseScenarioText("[object network.interface.wan]\nreply {\"proto\": \"pppoe\"}\n"
                                       "[object network.interface.internet]\nreply {\"proto\": \"dslite\"}\n"
                                       "reply {\"proto\": \"pppoe\"}\n",
                                       "x.scn", sc, err))
        << err;
    return sc;
}

// With the WAN type dhcp, one row a run's events.
std::vector<DecisionCase> decisionCases() {
    const std::string internet = "object asked: network.interface.internet, since the WAN type is not pptp or l2tp";
    const std::string elsewhere = "object asked: network.interface.wan, though the probe's rules ask "
                                  "network.interface.internet (the WAN type is not pptp or l2tp)";
    const std::string lost = "driver: eth9 gives the word 0x04000000, which the kernel loses on its way back (a "
                             "32-bit program on a 64-bit kernel before 5.15)";
    return {
        {{}, {"WAN type: not reached, the probe did not connect to the bus", "driver: the driver was not asked"}},
        {{{SIM_EV_NO_GREETING, "-"}},
         {"WAN type: not reached, the probe did not connect to the bus", "driver: the driver was not asked"}},
        {{{SIM_EV_GREETING, "-"}, {SIM_EV_AFTER_GREETING, "-"}},
         {"WAN type: not reached, the probe did not connect to the bus", "driver: the driver was not asked"}},
        {{{SIM_EV_GREETING, "-"}},
         {"WAN type: 'dhcp'", "object asked: not reached, the probe looked nothing up on the bus",
          "driver: the driver was not asked"}},
        {{{SIM_EV_GREETING, "-"}, {SIM_EV_LOOKUP_FAULT, "-"}},
         {"WAN type: 'dhcp'", "object asked: not reached, a lookup was not answered as a lookup is",
          "driver: the driver was not asked"}},
        {{{SIM_EV_GREETING, "-"}, {SIM_EV_FOUND, "-"}},
         {"WAN type: 'dhcp'",
          "object asked: not reached, the probe found network.interface.internet and did not call it",
          "driver: the driver was not asked"}},
        // the call: no reply sent, one of two, both
        {{{SIM_EV_GREETING, "-"}, {SIM_EV_FOUND, "-"}, {SIM_EV_CALL, "1"}},
         {"WAN type: 'dhcp'", internet, "protocol: none, no reply came", "driver: the driver was not asked"}},
        {{{SIM_EV_GREETING, "-"}, {SIM_EV_FOUND, "-"}, {SIM_EV_CALL, "1"}, {SIM_EV_SENT, "-"}, {SIM_EV_REPLY, "-"}},
         {"WAN type: 'dhcp'", internet, "protocol: 'dslite', from the last of 1 reply",
          "driver: the driver was not asked"}},
        {{{SIM_EV_GREETING, "-"},
          {SIM_EV_FOUND, "-"},
          {SIM_EV_CALL, "1"},
          {SIM_EV_REPLY, "-"},
          {SIM_EV_REPLY, "-"},
          {SIM_EV_WORD, "0x00400000"}},
         {"WAN type: 'dhcp'", internet, "protocol: 'pppoe', from the last of 2 replies",
          "bit tested: 22 (the protocol does not begin with dslite)",
          "driver: eth9 gives the word 0x00400000: bit 22 set"},
         "true"},
        {{{SIM_EV_GREETING, "-"},
          {SIM_EV_FOUND, "-"},
          {SIM_EV_CALL, "1"},
          {SIM_EV_REPLY, "-"},
          {SIM_EV_WORD, "0x00400000"}},
         {"WAN type: 'dhcp'", internet, "protocol: 'dslite', from the last of 1 reply",
          "bit tested: 26 (the protocol begins with dslite)", "driver: eth9 gives the word 0x00400000: bit 26 clear"},
         "false"},
        // the object the call named, even where the rules name another
        {{{SIM_EV_GREETING, "-"}, {SIM_EV_FOUND, "-"}, {SIM_EV_CALL, "0"}, {SIM_EV_DRIVER_REFUSED, "EIO/5"}},
         {"WAN type: 'dhcp'", elsewhere, "protocol: none, no reply came",
          "bit tested: 22 (the protocol does not begin with dslite)",
          "driver: eth9 fails the request with EIO (error 5)"},
         "error"},
        {{{SIM_EV_GREETING, "-"}, {SIM_EV_FOUND, "-"}, {SIM_EV_CALL, "-"}},
         {"WAN type: 'dhcp'", "object asked: an object the bus does not have (the call named no object of it)",
          "driver: the driver was not asked"}},
        {{{SIM_EV_GREETING, "-"}, {SIM_EV_FOUND, "-"}, {SIM_EV_CALL, "1"}, {SIM_EV_KERNEL_REFUSED, "ENODEV/19"}},
         {"WAN type: 'dhcp'", internet, "protocol: none, no reply came",
          "bit tested: 22 (the protocol does not begin with dslite)",
          "driver: the simulated driver has no interface eth9; the kernel refused it with ENODEV (error 19)"},
         "error"},
        {{{SIM_EV_GREETING, "-"}, {SIM_EV_FOUND, "-"}, {SIM_EV_CALL, "1"}, {SIM_EV_KERNEL_ANSWERED, "-/0"}},
         {"WAN type: 'dhcp'", internet, "protocol: none, no reply came",
          "bit tested: 22 (the protocol does not begin with dslite)",
          "driver: the simulated driver has no interface eth9; the kernel answered it"},
         ""},
        // a word the kernel loses on its way back: no bit to test
        {{{SIM_EV_GREETING, "-"},
          {SIM_EV_FOUND, "-"},
          {SIM_EV_CALL, "1"},
          {SIM_EV_REPLY, "-"},
          {SIM_EV_WORD, "0x04000000/lost"}},
         {"WAN type: 'dhcp'", internet, "protocol: 'dslite', from the last of 1 reply",
          "bit tested: 26 (the protocol begins with dslite)", lost},
         "error"},
    };
}

// The probe's decision as the events of a run show it: the same scenario
// with more or fewer events tells more or fewer steps, never the ones that
// did not happen, and the events' words change nothing.
TEST(Trace, TheDecisionTellsOnlyTheStepsTheEventsShow) {
    const sim::Scenario sc = decisionScenario();
    const sim::WanType dhcp{sim::WanType::VALUE, "dhcp"};
    for (const DecisionCase &c : decisionCases()) {
        for (const char *words : {"the usual words", "reply sent (proto \"dslite\"): status word 0x04000000 given"}) {
            sim::Trace t;
            std::string shown;
            for (const DecisionEvent &e : c.events) {
                t.events.push_back({0, "bus", e.kind, e.data, words});
                shown += std::string(e.kind) + " ";
            }
            SCOPED_TRACE(shown + "/ " + words);
            sim::Decision d = sim::decide(sc, dhcp, t, "eth9");
            EXPECT_EQ(c.lines, d.lines);
            EXPECT_EQ(c.answer, d.answer);
            // the answer follows from the driver's line
            EXPECT_EQ(d.lines.size() - 1, d.because);
        }
    }
}

// A configuration that cannot be read: the WAN type's step, and no more.
TEST(Trace, AnUnreadableConfigurationEndsTheDecisionAtTheWanType) {
    sim::Trace t;
    t.events.push_back({0, "bus", SIM_EV_GREETING, "-", ""});
    EXPECT_EQ((std::vector<std::string>{"WAN type: the configuration cannot be read: why",
                                        "driver: the driver was not asked"}),
              sim::decide(decisionScenario(), {sim::WanType::UNREADABLE, "why"}, t, "eth9").lines);
}

} // namespace

namespace {

// Bytes that drive a terminal are escaped: C0 controls but tab, DEL, C1
// controls in UTF-8 and raw bytes 0x80 to 0x9F of no character; other UTF-8
// text, and bytes above 0x9F of no character, stay.
TEST(Printable, EscapesEveryControlAndKeepsText) {
    // Whether a byte from 0x80 to 0x9F is escaped depends on its neighbours: 0x82 stays inside the
    // three bytes of a euro sign, but is escaped when the third is missing. The lead byte 0xE2
    // stays in both, being above 0x9F. 0xC2 0x9F is the last C1 control and is escaped as two
    // bytes; 0xC2 0xA0 is the first character after it and stays.
    const struct {
        // A \x escape in a literal takes every hex digit that follows, so "\xc2\x9b" is closed
        // before "2J". The text with a NUL is built with its length, 8, or it would end at "nul".
        std::string in, out;
    } cases[] = {
        {"plain\ttext", "plain\ttext"},
        {"a\nb\rc\x1b[0m\x7f", "a\\x0ab\\x0dc\\x1b[0m\\x7f"},
        {std::string("nul\0here", 8), "nul\\x00here"},
        {"\xc2\x9b"
         "2J \xc2\x9d"
         "0;x \xc2\x80 \xc2\x9f",
         "\\xc2\\x9b2J \\xc2\\x9d0;x \\xc2\\x80 \\xc2\\x9f"},
        {"\x9b \x80\x9f", "\\x9b \\x80\\x9f"},
        {"\xc2\xa0 \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\xc2\xa0 \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        // no character: a lone lead byte, an overlong form, a cut one
        {"\xc3 \xc0\x9b \xe2\x82", "\xc3 \xc0\\x9b \xe2\\x82"},
        {"\xff\xa0", "\xff\xa0"},
    };
    // Strings are compared by length and content, so what comes after the NUL counts too.
    for (const auto &c : cases)
        EXPECT_EQ(c.out, sim::printable(c.in)) << sim::printable(c.in);
}

} // namespace
