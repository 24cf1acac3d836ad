// SPDX-License-Identifier: ISC
// The capture's masking, by its rule: each name and value is written xN,
// equal values alike, and only one that is, whole, a kept word stays.
// Checked directly on the masked text, and with the router's own uci
// (built from its sources) as the oracle: it reads the same WAN type,
// masked by the rule, or the same error, from the original and the masked
// files, strict as the probe reads and with -S.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config_files.h"
#include "generated_files.h"
#include "scenario.h"

namespace {

using masktest::Files;
using masktest::Gen;

std::string readAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void put(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

struct Scratch {
    std::string dir;
    Scratch() {
        char tmpl[] = "mask-rule.XXXXXX"; // in the build folder
        dir = mkdtemp(tmpl);
    }
    ~Scratch() { EXPECT_EQ(0, std::system(("rm -rf '" + dir + "'").c_str())); }
};

// The kept words, from their one home in the capture.
std::set<std::string> keptWords() {
    std::istringstream capture(readAll(WANPROBE_CAPTURE));
    std::string line;
    while (std::getline(capture, line))
        if (line.rfind("kept_words='", 0) == 0) {
            std::istringstream words(line.substr(12, line.rfind('\'') - 12));
            std::set<std::string> kept;
            for (std::string w; words >> w;)
                kept.insert(w);
            return kept;
        }
    ADD_FAILURE() << "no kept_words= line in " << WANPROBE_CAPTURE;
    return {};
}

bool wordByte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c >= 0x80;
}

bool isNumberWord(const std::string &w) {
    return w.size() > 1 && w[0] == 'x' && w.find_first_not_of("0123456789", 1) == std::string::npos;
}

// What a masked text may show: each maximal run of letters, digits, '_'
// and bytes over 0x7F is a kept word or a value's number, xN; "" when it
// shows nothing else, else the first run that it shows.
std::string shownBeyondTheRule(const std::string &text) {
    static const std::set<std::string> kept = keptWords();
    for (size_t i = 0; i < text.size();) {
        size_t j = i;
        while (j < text.size() && wordByte(static_cast<unsigned char>(text[j])))
            j++;
        if (j == i) {
            i++;
            continue;
        }
        std::string run = text.substr(i, j - i);
        if (kept.count(run) == 0 && !isNumberWord(run))
            return run;
        i = j;
    }
    return "";
}

// The values of uci show's line KEY='V1' 'V2'..., a quote in one as '\''.
std::vector<std::string> showValues(const std::string &line) {
    std::vector<std::string> v;
    size_t eq = line.find('=');
    if (eq == std::string::npos)
        return v;
    std::string cur;
    bool quoted = false;
    for (size_t i = eq + 1; i < line.size(); i++) {
        char c = line[i];
        if (quoted)
            quoted = c != '\'' && (cur += c, true);
        else if (c == '\'')
            quoted = true;
        else if (c == '\\' && i + 1 < line.size())
            cur += line[++i];
        else if (c == ' ')
            v.push_back(std::move(cur)), cur.clear();
        else
            cur += c;
    }
    v.push_back(cur);
    return v;
}

// A reading, "status|KEY=VALUES|error" as uci show gives it, as the rule
// makes it of the masked files: each value a kept word as it is, else a
// value's number with the value's line ends, xN; the error without the
// byte it names, which moves with the lengths.
bool readsAsMasked(const std::string &original, const std::string &masked) {
    static const std::set<std::string> kept = keptWords();
    auto parts = [](const std::string &r, std::string &status, std::string &value, std::string &error) {
        size_t bar = r.find('|'), end = r.rfind('|');
        status = r.substr(0, bar);
        value = r.substr(bar + 1, end - bar - 1);
        error = r.substr(end + 1);
        size_t byte = error.find(", byte ");
        if (byte != std::string::npos)
            error.erase(byte, error.find(')', byte) - byte);
    };
    std::string s1, v1, e1, s2, v2, e2;
    parts(original, s1, v1, e1);
    parts(masked, s2, v2, e2);
    if (s1 != s2 || e1 != e2)
        return false;
    std::vector<std::string> a = showValues(v1), b = showValues(v2);
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++) {
        if (a[i].empty() || kept.count(a[i]) != 0) {
            if (a[i] != b[i])
                return false;
            continue;
        }
        if (!isNumberWord(b[i].substr(0, b[i].find('\n'))) ||
            std::count(a[i].begin(), a[i].end(), '\n') != std::count(b[i].begin(), b[i].end(), '\n'))
            return false;
    }
    return true;
}

// Each pair masked by the capture (capture --mask), under busybox's shell
// and awk where they are there, as on a router.
std::vector<Files> maskAll(const Scratch &s, const std::vector<Files> &all) {
    const std::string shell = access("/usr/bin/busybox", X_OK) == 0 ? "busybox sh" : "sh";
    std::string names;
    for (size_t i = 0; i < all.size(); i++) {
        const std::string base = s.dir + "/" + std::to_string(i);
        put(base, all[i].config);
        put(base + ".changes", all[i].changes);
        names += " '" + base + "' '" + base + ".changes'";
        if (!all[i].reply.empty()) {
            put(base + ".reply", all[i].reply);
            names += " '" + base + ".reply'";
        }
        // a command line of at most some 64 KiB, under the kernel's limit on one argument
        if (names.size() > 60000 || i + 1 == all.size()) {
            EXPECT_EQ(0, std::system((shell + " " WANPROBE_CAPTURE " --mask" + names).c_str()));
            names.clear();
        }
    }
    std::vector<Files> masked;
    for (size_t i = 0; i < all.size(); i++) {
        const std::string base = s.dir + "/" + std::to_string(i);
        masked.push_back({readAll(base + ".masked"), readAll(base + ".changes.masked"),
                          all[i].reply.empty() ? "" : readAll(base + ".reply.masked")});
    }
    return masked;
}

// What the router's uci reads as the WAN type of a configuration and its
// saved changes, as "status|value|error": under a package name of its own,
// as the capture's own check reads, so that nothing in the machine's
// /tmp/.uci is added.
std::string routerReading(const std::string &dir, const Files &f, bool strict) {
    const std::string pkg = "wanprobe_rule_test";
    std::string changes, line;
    std::istringstream in(f.changes);
    bool lastNewline = !f.changes.empty() && f.changes.back() == '\n';
    while (std::getline(in, line)) {
        size_t at = line.find_first_not_of("-+@|~^") == 1 ? 1 : 0;
        if (line.compare(at, 13, "network_sync.") == 0)
            line.replace(at, 13, pkg + ".");
        changes += line + "\n";
    }
    if (!lastNewline && !changes.empty())
        changes.pop_back();
    mkdir((dir + "/config").c_str(), 0755);
    mkdir((dir + "/changes").c_str(), 0755);
    put(dir + "/config/" + pkg, f.config);
    put(dir + "/changes/" + pkg, changes);
    const std::string command = std::string("'") + ROUTER_UCI + "' -c '" + dir + "/config' -P '" + dir + "/changes' " +
                                (strict ? "" : "-S ") + "show " + pkg + ".wan.wan_type >'" + dir + "/out' 2>'" + dir +
                                "/err'";
    int status = std::system(command.c_str());
    std::string out = readAll(dir + "/out"), err = readAll(dir + "/err");
    // the whole value, which may hold line ends: uci get ends it with one
    if (!out.empty() && out.back() == '\n')
        out.pop_back();
    return std::to_string(status) + "|" + out + "|" + err.substr(0, err.find('\n'));
}

// The refusal of a saved change the check cannot rename.
const char kUnrenamed[] = "that does not begin as uci writes one";

// The capture's own check of a pair (capture --check), with the router's
// uci on the PATH: "" when it passes, else the line it refuses with.
std::string captureCheck(const std::string &dir, const Files &f) {
    put(dir + "/check", f.config);
    put(dir + "/check.changes", f.changes);
    std::string uciDir = std::string(ROUTER_UCI).substr(0, std::string(ROUTER_UCI).rfind('/'));
    std::string command =
        "PATH='" + uciDir + "':\"$PATH\" sh " WANPROBE_CAPTURE " --check '" + dir + "/check' 2>'" + dir + "/check.err'";
    return std::system(command.c_str()) == 0 ? "" : readAll(dir + "/check.err");
}

// Checks the two promises on each pair and its masked copy: the masked
// text is the original by the rule; the router's uci reads the same from
// both (the WAN type masked by the rule, or the same error), or else the
// capture's own check refuses the pair, as a capture would. Names the
// first few that break them, with the files; counts the refusals.
void checkAll(const std::vector<Files> &all, const std::vector<Files> &masked, const std::vector<std::string> &names) {
    Scratch s;
    int failures = 0, refused = 0, nonStrict = 0;
    for (size_t i = 0; i < all.size() && failures < 5; i++) {
        std::string why;
        std::string shown = shownBeyondTheRule(masked[i].config + "\n" + masked[i].changes);
        if (!shown.empty())
            why = "the masked text shows \"" + shown + "\", neither a kept word nor a value's number";
        std::string differs;
        for (bool strict : {true, false}) {
            if (!why.empty() || !differs.empty())
                break;
            std::string want = routerReading(s.dir, all[i], strict), got = routerReading(s.dir, masked[i], strict);
            if (!readsAsMasked(want, got))
                differs = std::string("the router's uci") + (strict ? "" : " -S") + " reads \"" + got +
                          "\" from the masked files, where it reads \"" + want + "\" from the original";
        }
        // the capture reads strict, as the probe does, and refuses what it reads otherwise
        if (!differs.empty()) {
            std::string refusal = captureCheck(s.dir, all[i]);
            if (refusal.find("capture: the router's uci reads the masked copy otherwise") == 0 ||
                refusal.find(kUnrenamed) != std::string::npos)
                refused++;
            else if (differs.find(" -S ") == std::string::npos)
                why = differs + ", and the capture's check does not refuse them (" + refusal + ")";
            else
                nonStrict++; // the probe and the capture read strict: told, not refused
        }
        if (why.empty())
            continue;
        failures++;
        ADD_FAILURE() << names[i] << ": " << why << "\n--- file:\n"
                      << all[i].config << "--- changes:\n"
                      << all[i].changes << "--- masked:\n"
                      << masked[i].config << "--- masked changes:\n"
                      << masked[i].changes;
    }
    std::cout << refused << " of " << all.size() << " read otherwise masked, each refused by the capture's check; "
              << nonStrict << " read otherwise only without strict mode (uci -S), which neither the probe nor the "
              << "capture's check reads\n";
}

} // namespace

// The rule itself, on a few texts.
TEST(MaskRule, KeepsOnlyTheListedWords) {
    struct Case {
        const char *config, *changes, *maskedConfig, *maskedChanges;
    } cases[] = {
        {"config wan 'wan'\n\toption wan_type 'pptp'\n", "", "config wan \"wan\"\n\toption wan_type \"pptp\"\n", ""},
        {"\toption password 'S3cret-42'\n", "", "\toption x1 \"x2\"\n", ""},
        {"\toptoin password 'Hunter2Secret'\n", "", "\tx1 x2 \"x3\"\n", ""},
        {"\tlist dns 'p\xc3\xa4ss'\n", "", "\tlist x1 \"x2\"\n", ""},
        {"# secret: pptp\n", "", "#x1\n", ""},
        {"\toption wan_type pptp\\", "", "\toption wan_type \"pptp\"\\", ""},
        // equal values, equal numbers, whatever their quoting
        {"config interface 'lan'\n\toption ipaddr '10.0.0.1'\n\toption gateway \"10.0.0.1\"\n", "",
         "config x1 \"x2\"\n\toption x3 \"x4\"\n\toption x5 \"x4\"\n", ""},
        // a kept word inside a value is the value's
        {"\toption key 'false list static'\n", "", "\toption x1 \"x2\"\n", ""},
        // what the library refuses, it refuses masked: a name, a type;
        // quotes stay where the original dropped bytes, bare stays bare
        {"\toption pass-word 'x'\n\tconfig 'a b'\n", "", "\toption x1@ \"x2\"\n\tconfig \"x3\x7f\"\n", ""},
        // line ends stay, so that lines keep their numbers
        {"\toption pin 'a\nb'\n\toption x y\\\nz\n", "", "\toption x1 \"x2\n\"\n\toption x3 \"x4\"\\\n\n", ""},
        {"", "network_sync.wan.wan_typeX=pptpx\n", "", "network_sync.wan.x1=x2\n"},
        {"", "|network_sync.wan.dns='1.2.3.4'\n|network_sync.wan.dns=\"1.2.3.4\"\n", "",
         "|network_sync.wan.x1=\"x2\"\n|network_sync.wan.x1=\"x2\"\n"},
        {"", " network_sync.wan.wan_type=pptp\n", "", " network_sync.wan.wan_type=pptp\n"},
        {"", "@network_sync.wan=lan;x\n@network_sync.wan='lan';x\n", "",
         "@network_sync.wan=x1;x2\n@network_sync.wan=\"x1\";x2\n"},
        {"", "network_sync.wan.pin='Pa55\nWordy'\n", "", "network_sync.wan.x1=\"x2\n\"\n"},
        // a quote left open runs to the end, as long
        {"", "network_sync.wan.wan_type='pptp\nnetwork_sync.wan.password='S3cret-42'\n", "", "'x1\n\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.config) + c.changes);
        Scratch s;
        std::vector<Files> masked = maskAll(s, {{c.config, c.changes}});
        EXPECT_EQ(c.maskedConfig, masked[0].config);
        EXPECT_EQ(c.maskedChanges, masked[0].changes);
    }
}

// Every configuration of the collected files, every scenario's and every regression file.
TEST(MaskRule, HoldsOnEveryRecordedAndCommittedFile) {
    std::vector<Files> all;
    std::vector<std::string> names;
    for (const config_files::Case &c : config_files::read(WANPROBE_DATA_DIR "/config-files.txt")) {
        const std::string &file = c.fields.at("file");
        if (file == "none" || file == "folder" || config_files::unquote(file).find('\0') != std::string::npos)
            continue;
        all.push_back({config_files::unquote(file),
                       c.fields.count("changes") ? config_files::unquote(c.fields.at("changes")) : ""});
        names.push_back("case " + std::to_string(c.number));
    }
    for (const char *folder : {WANPROBE_SCENARIO_DIR, WANPROBE_MASK_REGRESSIONS}) {
        DIR *d = opendir(folder);
        ASSERT_NE(nullptr, d) << folder;
        // cppcheck-suppress readdirCalled
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name, path = std::string(folder) + "/" + n;
            sim::Scenario sc;
            std::string err;
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".scn") == 0 && sim::loadScenario(path, sc, err) &&
                !sc.configs.empty()) {
                all.push_back({sc.configs[0].second, sc.changes.empty() ? "" : sc.changes[0].second});
                names.push_back(n);
            } else if (n.size() > 5 && n.compare(n.size() - 5, 5, ".conf") == 0) {
                all.push_back({readAll(path), readAll(path.substr(0, path.size() - 5) + ".changes")});
                names.push_back(n);
            }
        }
        closedir(d);
    }
    ASSERT_GT(all.size(), 750u);
    Scratch s;
    checkAll(all, maskAll(s, all), names);
}

// What the probe's library reads as the WAN type, as "status|KEY=VALUES|error":
// the files under their own name, network_sync, as the probe reads them.
std::string probesReading(const std::string &dir, const Files &f) {
    const std::string d = dir + "/probe";
    EXPECT_EQ(0, std::system(("rm -rf '" + d + "' && mkdir -p '" + d + "/config' '" + d + "/changes'").c_str()));
    put(d + "/config/network_sync", f.config);
    put(d + "/changes/network_sync", f.changes);
    int status = std::system(("'" + std::string(ROUTER_UCI) + "' -c '" + d + "/config' -P '" + d +
                              "/changes' show network_sync.wan.wan_type >'" + d + "/out' 2>'" + d + "/err'")
                                 .c_str());
    std::string out = readAll(d + "/out"), err = readAll(d + "/err");
    // the whole value, which may hold line ends: uci get ends it with one
    if (!out.empty() && out.back() == '\n')
        out.pop_back();
    return std::to_string(status) + "|" + out + "|" + err.substr(0, err.find('\n'));
}

// Saved changes in forms the library reads as network_sync's though they
// do not begin with its name (blanks, quotes, backslashes, a whole line
// quoted), among plain ones: each file the capture's check passes reads
// the same under the check's name as under network_sync, with the
// router's uci as the oracle; and the files it refuses include some that
// would otherwise have passed the check with another reading.
TEST(MaskRule, TheCheckRenamesEverySavedChangeOrRefuses) {
    if (access("/tmp/.uci/network_sync", F_OK) == 0)
        GTEST_SKIP() << "the machine's /tmp/.uci/network_sync would be read into every reading";
    const char *const forms[] = {" network_sync",  "\tnetwork_sync", "network_sync''", "\"network_sync\"",
                                 "'network_sync'", "netw\\ork_sync", "network_sync\\"};
    unsigned r = 7;
    auto pick = [&r](unsigned n) { return (r = r * 1103515245u + 12345u, (r >> 16) % n); };
    Scratch s;
    int refused = 0, wouldLie = 0;
    for (int i = 0; i < 60; i++) {
        Files f{"config wan 'wan'\n\toption wan_type 'dhcp'\n", ""};
        for (unsigned n = 1 + pick(3); n > 0; n--) {
            std::string change = std::string(pick(2) ? "network_sync" : forms[pick(7)]) +
                                 ".wan.wan_type=" + (pick(2) ? "'pptp'" : "l2tp");
            f.changes += (pick(6) == 0 ? "'" + change + "'" : change) + "\n";
        }
        SCOPED_TRACE(f.changes);
        // the readings but for the package names, which differ
        auto values = [](std::string r) {
            size_t bar = r.find('|'), eq = r.find('=', bar);
            return eq == std::string::npos ? r : r.erase(bar + 1, eq - bar);
        };
        std::string probe = values(probesReading(s.dir, f)), check = values(routerReading(s.dir, f, true));
        std::string refusal = captureCheck(s.dir, f);
        if (refusal.empty()) {
            EXPECT_EQ(probe, check);
            continue;
        }
        EXPECT_THAT(refusal, testing::HasSubstr(kUnrenamed));
        refused++;
        wouldLie += probe != check;
    }
    std::cout << refused << " of 60 refused, " << wouldLie << " of them read otherwise by the probe\n";
    EXPECT_GT(wouldLie, 5);
}

// The property, on generated files: seeds from WANPROBE_MASK_SEED for
// WANPROBE_MASK_FILES files (the fuzz step runs more).
TEST(MaskRule, HoldsOnGeneratedFiles) {
    const char *seedEnv = std::getenv("WANPROBE_MASK_SEED"), *countEnv = std::getenv("WANPROBE_MASK_FILES");
    unsigned seed = seedEnv != nullptr ? static_cast<unsigned>(std::strtoul(seedEnv, nullptr, 10)) : 1;
    int count = countEnv != nullptr ? std::atoi(countEnv) : 300;
    std::vector<Files> all;
    std::vector<std::string> names;
    for (int i = 0; i < count; i++) {
        all.push_back(Gen(seed + static_cast<unsigned>(i)).make());
        names.push_back("file of seed " + std::to_string(seed + static_cast<unsigned>(i)));
    }
    Scratch s;
    checkAll(all, maskAll(s, all), names);
}

// Planted secrets of every kind a router holds (random printable
// passwords, letters and digits, hex keys, passphrases of words, some of
// them kept words, words with digits and a symbol, MAC addresses) in every
// place a report masks: option and list values, quoted either way, a
// comment, a saved change, a reply's string. Of each kind, 50 samples: the
// masked reports are one and the same text, so that nothing of the secret,
// not its length, classes, punctuation or words, is left: 0 bits.
using SecretKinds = std::vector<std::pair<std::string, std::function<std::string()>>>;

// Generators of secrets of each kind, drawing on RND.
SecretKinds secretKinds(std::mt19937 &rnd) {
    auto from = [&rnd](const std::string &chars, size_t n) {
        std::string s;
        for (size_t i = 0; i < n; i++)
            s += chars[rnd() % chars.size()];
        return s;
    };
    const std::string lower = "abcdefghijklmnopqrstuvwxyz", digits = "0123456789", hex = digits + "abcdef",
                      alnum = lower + "ABCDEFGHIJKLMNOPQRSTUVWXYZ" + digits;
    std::string printable;
    for (char c = ' '; c <= '~'; c++)
        printable += c;
    const std::vector<std::string> words = {"correct", "horse", "battery", "staple", "false",   "list",
                                            "static",  "pptp",  "option",  "wan",    "p@ssw0rd"};
    auto word = [&rnd, words]() { return words[rnd() % words.size()]; };
    return {
        {"12 printable", [=]() { return from(printable, 12); }},
        {"16 letters and digits", [=]() { return from(alnum, 16); }},
        {"64 hex digits", [=]() { return from(hex, 64); }},
        {"a passphrase of words", [=]() { return word() + " " + word() + " " + word() + " " + word(); }},
        {"a word, digits and a symbol", [=]() { return word() + from(digits, 2) + from("!@#$%&*", 1); }},
        {"a MAC address",
         [=]() {
             std::string m = from(hex, 2);
             for (int i = 0; i < 5; i++)
                 m += ":" + from(hex, 2);
             return m;
         }},
    };
}

// A value as uci writes it, and a string as ubus writes it.
std::string uciQuoted(const std::string &v) {
    std::string q = "'";
    for (char c : v)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}
std::string jsonQuoted(const std::string &v) {
    std::string q = "\"";
    for (char c : v)
        q += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
    return q + "\"";
}

// A router's files with SECRET in every place a report masks.
Files withSecret(const std::string &secret) {
    return {"config wan 'wan'\n\toption wan_type 'pptp'\n\toption password " + uciQuoted(secret) +
                "\n\t# the old one: " + secret + "\n\tlist psk " + jsonQuoted(secret) +
                "\n\toption username 'customer'\n",
            "network_sync.wan.password=" + uciQuoted(secret) + "\n",
            "{\n\t\"proto\": \"pptp\",\n\t\"psk\": " + jsonQuoted(secret) + ",\n\t\"up\": true\n}\n"};
}

TEST(MaskRule, NothingOfAPlantedSecretSurvives) {
    std::mt19937 rnd(20270103);
    std::set<std::string> everyKind;
    for (const auto &kind : secretKinds(rnd)) {
        std::vector<Files> all(50);
        for (Files &f : all)
            f = withSecret(kind.second());
        Scratch s;
        std::set<std::string> reports;
        for (const Files &m : maskAll(s, all))
            reports.insert(m.config + "--\n" + m.changes + "--\n" + m.reply);
        everyKind.insert(reports.begin(), reports.end());
        double bits = std::log2(static_cast<double>(reports.size()));
        std::cout << kind.first << ": " << reports.size() << " masked report(s) of 50 secrets, " << bits
                  << " bits left\n";
        EXPECT_EQ(1u, reports.size()) << kind.first << ":\n" << *reports.begin() << "\n" << *reports.rbegin();
    }
    EXPECT_EQ(1u, everyKind.size());
    EXPECT_THAT(*everyKind.begin(), testing::HasSubstr("\toption x1 \"x2\"\n\t#x3\n\tlist x4 \"x2\"\n"));
}
