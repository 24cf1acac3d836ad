// SPDX-License-Identifier: ISC
// The scenario reader: replies as JSON lines or as "ubus call" prints them,
// and malformed replies named by file and line.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

#include "scenario.h"

namespace {

// Puts scenario texts through the loader by way of a temporary file and checks the encoded reply
// or the error message. ScenarioFile keeps the text on disk for as long as the object lives, and
// firstReply loads it and hands back the bytes, or nothing plus the message. One test compares two
// spellings of the same reply, the other walks a table of malformed ones.
struct ScenarioFile {
    std::string path;
    explicit ScenarioFile(const std::string &text) {
        char tmpl[] = "scenario-test.XXXXXX"; // in the build folder
        close(mkstemp(tmpl));
        path = tmpl;
        std::ofstream(path, std::ios::binary) << text;
    }
    ~ScenarioFile() { unlink(path.c_str()); }
};

// Gives the bytes of the first status of the first object, or an empty vector when loading fails.
// The at() calls throw if a text loads but holds no object or status, so such a test fails instead
// of reading past the end.
std::vector<uint8_t> firstReply(const std::string &text, std::string *error = nullptr) {
    ScenarioFile f(text);
    sim::Scenario sc;
    std::string err;
    if (!sim::loadScenario(f.path, sc, err)) {
        // The file name is random, so the message is cut after its first colon:
        // "scenario-test.ab12cd:2: reply" becomes "2: reply".
        if (error != nullptr)
            *error = err.substr(err.find(':') + 1); // without the file's name
        return {};
    }
    return sc.objects.at(0).status.at(0).bytes;
}

} // namespace

TEST(Scenario, AReplyPrintedByUbusCallGivesTheSameFieldsAsOneLine) {
    // The blank lines inside the empty array and object, the tabs and the spelling 0.500000 must
    // leave no trace in the bytes.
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
    // A failed load gives an empty vector, so without this check two failures would compare equal.
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a, b);
    // fields in the text's order, types as the router's tools make them
    const uint8_t up[] = {0x87, 0, 0, 0x0d, 0, 2, 'u', 'p', 0, 0, 0, 0, 1};
    // 0x87 is the extended flag 0x80 with type 7, the bool; the length 0x0d is 4 header bytes, 8
    // for the name part with its padding and 1 for the value.
    EXPECT_TRUE(std::equal(std::begin(up), std::end(up), a.begin()));
    // The 13 bytes of "up" are padded to 16, so "uptime" starts at offset 16. Its value is above
    // 2147483647, the largest INT32.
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
    // An unfinished reply is reported at the line where it starts, 3 in "never ends", while a step
    // after a block counts the block's own lines, which puts "bogus" at 5.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_TRUE(firstReply(c.text, &error).empty());
        EXPECT_EQ(c.error, error);
    }
}
