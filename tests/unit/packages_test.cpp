// SPDX-License-Identifier: ISC
// A scenario's [packages]: the package names and both version forms the
// routers state, read or refused in one line, bounded; and the package
// database the simulated router writes from it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "packages.h"
#include "scenario.h"

using testing::HasSubstr;

namespace {

// Puts an expect line ahead of the text, so every line number in an error is one higher than in
// the case's own text: the first line under [packages] is reported as s.scn:3.
bool parse(const std::string &text, sim::Scenario &sc, std::string &err) {
    return sim::parseScenarioText("expect wan26 true\n" + text, "s.scn", sc, err);
}

} // namespace

// A null date marks a version that must be refused. The dotted form's date comes back with dashes,
// so 2024.03.29 gives 2024-03-29, and the release number at the end has one to nine digits, with
// an r before it only in the dotted form.
TEST(Packages, BothVersionFormsGiveTheirDateAndCommit) {
    struct Case {
        const char *version, *date, *commit;
    } cases[] = {
        {"2019-06-16-4df34a4d-3", "2019-06-16", "4df34a4d"},
        {"2024.03.29~eb9bcb64-r1", "2024-03-29", "eb9bcb64"},
        {"2017-11-06-729f47fd-1", "2017-11-06", "729f47fd"},
        {"2024.03.29~eb9bcb64-r123456789", "2024-03-29", "eb9bcb64"},
        // neither form
        {"2019-06-16-4df34a4d", nullptr, nullptr},
        {"2019-06-16-4df34a4d-r3", nullptr, nullptr},
        {"2024.03.29~eb9bcb64-1", nullptr, nullptr},
        {"2024.03.29-eb9bcb64-r1", nullptr, nullptr},
        {"2019-06-16~4df34a4d-3", nullptr, nullptr},
        {"2019-06-16-4DF34A4D-3", nullptr, nullptr},
        {"2019-06-16-4df34a4-3", nullptr, nullptr},
        {"2019-06-16-4df34a4dd-3", nullptr, nullptr},
        {"2019-6-16-4df34a4d-3", nullptr, nullptr},
        {"2019-06-16-4df34a4d-", nullptr, nullptr},
        {"2019-06-16-4df34a4d-1234567890", nullptr, nullptr},
        {"2019-06-16-4df34a4d-3 ", nullptr, nullptr},
        {"1.0.0-1", nullptr, nullptr},
        {"", nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.version);
        std::string date, commit;
        // Compares acceptance first and ends the test on a mismatch, because the checks below are
        // meaningful only when both sides agree.
        ASSERT_EQ(c.date != nullptr, sim::packageVersion(c.version, date, commit));
        // The guard matters: comparing a null C string with a std::string is undefined.
        if (c.date != nullptr) {
            EXPECT_EQ(c.date, date);
            EXPECT_EQ(c.commit, commit);
        }
    }
}

// An empty source means the name is none of the known packages. The library names may carry up to
// eight digits, so libubus20230605 gives ubus, while nine digits, or any digit after ubusd, give
// nothing.
TEST(Packages, EachNameIsOfTheSourceItIsBuiltFrom) {
    struct Case {
        const char *name, *source;
    } cases[] = {
        {"libubox20240329", "libubox"},
        {"libubox", "libubox"},
        {"libubus20230605", "ubus"},
        {"ubusd", "ubus"},
        {"libuci20250120", "uci"},
        {"uci", "uci"},
        {"netifd", "netifd"},
        {"libubox-lua", ""},
        {"libubox123456789", ""},
        {"ubusd2", ""},
        {"libuclient", ""},
        {"ubox", ""},
        {"Libubox", ""},
        {"", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.source, sim::packageSource(c.name)) << c.name;
}

TEST(Packages, ASectionIsReadOrRefusedInOneLine) {
    struct Case {
        const char *text, *error; // nullptr: read
    } cases[] = {
        {"[packages]\nlibubox20170601 2017-11-06-729f47fd-1\nubusd 2017-12-28-5f87f548-1\n", nullptr},
        {"[packages apk]\nlibubox20240329 2024.03.29~eb9bcb64-r1\n", nullptr},
        {"[packages opkg]\n# a comment\n\nuci 2019-11-14-8dd50da2-1\n", nullptr},
        {"[packages]\n", nullptr},
        {"[packages]\nlibubox-lua 2017-11-06-729f47fd-1\n", "s.scn:3: [packages]: NAME VERSION"},
        {"[packages]\nlibubox20170601 1.0-1\n", "'s version '1.0-1' is in neither form"},
        {"[packages]\nlibubox20170601\n", "is in neither form"},
        {"[packages]\nuci 2019-11-14-8dd50da2-1\nuci 2019-11-14-8dd50da2-1\n",
         "s.scn:4: [packages]: uci is given twice"},
        {"[packages rpm]\n", "[packages rpm]: the database is opkg's"},
        {"[packages]\n[packages]\n", "a second [packages] section"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        sim::Scenario sc;
        std::string err;
        bool read = parse(c.text, sc, err);
        EXPECT_EQ(c.error == nullptr, read) << err;
        if (c.error != nullptr) {
            EXPECT_THAT(err, HasSubstr(c.error));
            // The message must hold no newline, even when it quotes the refused text.
            EXPECT_EQ(std::string::npos, err.find('\n')) << err;
        } else {
            EXPECT_TRUE(sc.hasPackages);
        }
    }
    sim::Scenario sc;
    std::string err;
    // The scenario declared here is used for two parses in a row, so the second one also shows
    // what happens to values left by the first.
    ASSERT_TRUE(parse("[packages apk]\nlibubox20240329 2024.03.29~eb9bcb64-r1\n", sc, err)) << err;
    EXPECT_EQ(sim::PackageDb::APK, sc.packageDb);
    ASSERT_EQ(1u, sc.packages.size());
    EXPECT_EQ("libubox20240329", sc.packages[0].name);
    // The version is kept as written, dots and tilde included, not turned into the dashed date.
    EXPECT_EQ("2024.03.29~eb9bcb64-r1", sc.packages[0].version);
    ASSERT_TRUE(parse("[driver]\nwan26 0x04000000\n", sc, err)) << err;
    // A text without [packages] must clear the flag that the previous parse set in the same
    // object.
    EXPECT_FALSE(sc.hasPackages);
}

// More packages than the bound, or a value far longer than any version,
// is refused before anything is kept of it.
TEST(Packages, ASectionIsBounded) {
    const char *names[] = {"libubox", "libubus", "libuci"};
    // Builds a section of n valid, distinct lines. The number grows with i, so no name repeats and
    // trips the "given twice" refusal: i = 4 gives libubus20170004, still within eight digits.
    auto section = [&](size_t n) {
        std::string text = "[packages]\n";
        for (size_t i = 0; i < n; i++)
            text += std::string(names[i % 3]) + std::to_string(20170000 + i) + " 2017-11-06-729f47fd-1\n";
        return text;
    };
    sim::Scenario sc;
    std::string err;
    // Exactly the bound is read; one package more is refused.
    EXPECT_TRUE(parse(section(sim::kMaxPackages), sc, err)) << err;
    EXPECT_EQ(sim::kMaxPackages, sc.packages.size());
    EXPECT_FALSE(parse(section(sim::kMaxPackages + 1), sc, err));
    EXPECT_THAT(err, HasSubstr("more than 16 packages"));
    // The version ends in over a million digits. The error has to stay short, so it cannot quote
    // the whole value.
    EXPECT_FALSE(parse("[packages]\nuci 2017-11-06-729f47fd-1" + std::string(1 << 20, '1') + "\n", sc, err));
    EXPECT_LT(err.size(), 400u);
}

// Generated lines: one is read exactly when its name is a package of the
// six and its version is in one of the two forms, written here as
// expressions of their own.
TEST(Packages, AGeneratedLineIsReadExactlyWhenItIsOfTheForms) {
    // regex_match needs the whole string to fit, so these expressions need no anchors.
    const std::regex name("(libubox|libubus|libuci)[0-9]{0,8}|ubusd|uci|netifd");
    const std::regex version("[0-9]{4}-[0-9]{2}-[0-9]{2}-[0-9a-f]{8}-[0-9]{1,9}|"
                             "[0-9]{4}\\.[0-9]{2}\\.[0-9]{2}~[0-9a-f]{8}-r[0-9]{1,9}");
    const std::vector<std::string> names = {"libubox", "libubus", "libuci", "ubusd", "uci", "netifd", "lib", "x"};
    const std::string alphabet = "0123456789abcdefABX.-~r ";
    // A fixed seed makes a failure repeat on the next run of the same build.
    std::mt19937 rng(20270103);
    int read = 0, refused = 0;
    // n must not be zero. The version below starts with at least 21 characters and loses at most
    // three, so its size is a valid argument.
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    for (int i = 0; i < 20000; i++) {
        std::string n = names[pick(names.size())];
        // Adds zero to nine digits; nine is one more than a library name may have, so the upper
        // limit is crossed too.
        for (size_t k = pick(10); k > 0; k--)
            n += static_cast<char>('0' + pick(10));
        // Odd rounds start from the dashed form and even rounds from the dotted one.
        std::string v = i % 2 ? "2019-06-16-4df34a4d-3" : "2024.03.29~eb9bcb64-r1";
        for (size_t k = pick(4); k > 0; k--) // a few bytes changed, dropped or added
            switch (pick(3)) {
            case 0:
                v[pick(v.size())] = alphabet[pick(alphabet.size())];
                break;
            case 1:
                v.erase(pick(v.size()), 1);
                break;
            default:
                v.insert(pick(v.size() + 1), 1, alphabet[pick(alphabet.size())]);
            }
        sim::Scenario sc;
        std::string err;
        std::string line = n + " " + v;
        // The expected result is worked out from name and version separately, before the reader
        // sees the joined line.
        bool want = std::regex_match(n, name) && std::regex_match(v, version);
        // a blank at either end is no part of the version
        bool trimmed = !v.empty() && v.front() != ' ' && v.back() != ' ';
        // Such a line is skipped because the expression counts the outer blank and would expect a
        // refusal. Blanks inside the version stay in the test.
        if (!trimmed)
            continue;
        ASSERT_EQ(want, parse("[packages]\n" + line + "\n", sc, err)) << line << ": " << err;
        (want ? read : refused)++;
    }
    // both kinds, many of each
    EXPECT_GT(read, 1000);
    // Without these floors, a generator that made only one kind of line would still pass.
    EXPECT_GT(refused, 1000);
}

// Both formats end each package with an empty line, the last one included, and keep the packages
// in the order given.
TEST(Packages, TheDatabaseIsWrittenAsEachPackageManagerDoes) {
    const std::vector<sim::Package> p = {{"libubox20240329", "2024.03.29~eb9bcb64-r1"},
                                         {"ubusd", "2019-06-16-4df34a4d-3"}};
    EXPECT_EQ("Package: libubox20240329\nVersion: 2024.03.29~eb9bcb64-r1\nStatus: install user installed\n\n"
              "Package: ubusd\nVersion: 2019-06-16-4df34a4d-3\nStatus: install user installed\n\n",
              sim::packageDbText(sim::PackageDb::OPKG, p));
    EXPECT_EQ("P:libubox20240329\nV:2024.03.29~eb9bcb64-r1\n\nP:ubusd\nV:2019-06-16-4df34a4d-3\n\n",
              sim::packageDbText(sim::PackageDb::APK, p));
    // EXPECT_STREQ compares the characters; EXPECT_EQ on two C strings would compare their
    // addresses.
    EXPECT_STREQ("/usr/lib/opkg/status", sim::packageDbPath(sim::PackageDb::OPKG));
    EXPECT_STREQ("/lib/apk/db/installed", sim::packageDbPath(sim::PackageDb::APK));
}
