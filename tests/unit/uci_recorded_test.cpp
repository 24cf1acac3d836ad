// SPDX-License-Identifier: ISC
// Replays every configuration recorded from the router's own library: the
// stand-in must give the same answer to the probe's lookup.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <uci.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include "recorded.h"
#include "scenario.h"
#include "uci_internal.h"

using testing::HasSubstr;

namespace {

// What the lookup gave, written as the recording writes it.
struct Answer {
    std::string rc, err, o, type, val;
};

std::string listOf(uci_option *o) {
    std::string out = "[";
    uci_element *e;
    uci_foreach_element(&o->v.list, e) {
        out += "\"" + std::string(e->name) + "\",";
    }
    return out + "]";
}

Answer lookup(const std::string &confDir, const std::string &saveDir,
              const std::string &option = "network_sync.wan.wan_type") {
    uci_context *ctx = uci_alloc_context();
    EXPECT_TRUE(hostuci::setConfDir(ctx, confDir.c_str()));
    EXPECT_TRUE(hostuci::setSaveDir(ctx, saveDir.c_str()));
    std::vector<char> key(option.begin(), option.end());
    key.push_back('\0');
    uci_ptr ptr;
    int rc = uci_lookup_ptr(ctx, &ptr, key.data(), true);
    Answer a;
    a.rc = std::to_string(rc);
    if (rc != UCI_OK) {
        testing::internal::CaptureStderr();
        uci_perror(ctx, "lookup ptr");
        a.err = testing::internal::GetCapturedStderr();
    } else {
        a.o = ptr.o ? "1" : "0";
        if (ptr.o != nullptr) {
            a.type = ptr.o->type == UCI_TYPE_LIST ? "list" : "string";
            a.val = ptr.o->type == UCI_TYPE_LIST ? listOf(ptr.o) : ptr.o->v.string;
        }
    }
    uci_free_context(ctx);
    return a;
}

// The recorded list form keeps its quotes: ["a","b",]
std::string recordedList(const std::string &real) {
    size_t at = real.find(" val=[");
    if (at == std::string::npos)
        return "";
    std::string out = "[";
    size_t i = at + 6;
    while (i < real.size() && real[i] == '"') {
        size_t end = 0;
        out += "\"" + recorded::unquote(real, i, &end) + "\",";
        i = end + 1; // past the comma
    }
    return out + "]";
}

struct Scratch {
    std::string dir;
    Scratch() {
        char tmpl[] = "uci-recorded.XXXXXX"; // in the build folder
        dir = mkdtemp(tmpl);
    }
    ~Scratch() { EXPECT_EQ(0, std::system(("rm -rf '" + dir + "'").c_str())); }
};

void put(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

} // namespace

TEST(UciRecorded, EveryRecordedConfigurationGivesTheRoutersAnswer) {
    std::vector<recorded::Case> cases = recorded::read(WANPROBE_DATA_DIR "/config-cases.txt");
    ASSERT_GT(cases.size(), 800u);
    Scratch s;
    const std::string conf = s.dir + "/config", save = s.dir + "/save";
    ASSERT_EQ(0, mkdir(conf.c_str(), 0755));
    ASSERT_EQ(0, mkdir(save.c_str(), 0755));
    int mismatches = 0;
    for (const recorded::Case &c : cases) {
        unlink((conf + "/network_sync").c_str());
        rmdir((conf + "/network_sync").c_str());
        unlink((save + "/network_sync").c_str());
        const std::string &file = c.fields.at("file");
        if (file == "folder")
            ASSERT_EQ(0, mkdir((conf + "/network_sync").c_str(), 0755));
        else if (file != "none")
            put(conf + "/network_sync", recorded::unquote(file));
        if (c.fields.count("changes"))
            put(save + "/network_sync", recorded::unquote(c.fields.at("changes")));

        const std::string &real = c.fields.at("real");
        Answer want{recorded::field(real, "rc"), recorded::field(real, "err"), recorded::field(real, "o"),
                    recorded::field(real, "type"), ""};
        want.val = want.type == "list" ? recordedList(real) : recorded::field(real, "val");
        Answer got = lookup(conf, save);
        bool same =
            got.rc == want.rc && got.err == want.err && got.o == want.o && got.type == want.type && got.val == want.val;
        if (!same && ++mismatches <= 40)
            ADD_FAILURE() << "case " << c.number << ": got rc=" << got.rc << " err=\"" << got.err << "\" o=" << got.o
                          << " type=" << got.type << " val=" << got.val.substr(0, 80)
                          << "\n  router: " << real.substr(0, 300);
    }
    EXPECT_EQ(0, mismatches);
}

// The capture's masking replaces letters and digits of option values but
// wan_type's: the library must make the same of every recorded file and of
// every scenario's configuration.
TEST(UciRecorded, MaskingKeepsWhatTheLibraryMakesOfEveryFile) {
    struct File {
        std::string name, text, changes;
        bool hasChanges;
    };
    std::vector<File> all;
    for (const recorded::Case &c : recorded::read(WANPROBE_DATA_DIR "/config-cases.txt")) {
        const std::string &file = c.fields.at("file");
        if (file != "none" && file != "folder")
            all.push_back({"case " + std::to_string(c.number), recorded::unquote(file),
                           c.fields.count("changes") ? recorded::unquote(c.fields.at("changes")) : "",
                           c.fields.count("changes") > 0});
    }
    if (DIR *d = opendir(WANPROBE_SCENARIO_DIR)) {
        // cppcheck-suppress readdirCalled
        while (dirent *e = readdir(d)) {
            sim::Scenario sc;
            std::string err, name = e->d_name;
            if (name.size() < 5 || name.compare(name.size() - 4, 4, ".scn") != 0 ||
                !sim::loadScenario(std::string(WANPROBE_SCENARIO_DIR) + "/" + name, sc, err) || sc.configs.empty())
                continue;
            all.push_back(
                {name, sc.configs[0].second, sc.changes.empty() ? "" : sc.changes[0].second, !sc.changes.empty()});
        }
        closedir(d);
    }
    Scratch s;
    std::string files;
    std::vector<const File *> masked;
    for (const File &f : all) {
        if (f.text.find('\0') != std::string::npos)
            continue; // kept unmasked by the capture
        std::string base = s.dir + "/" + std::to_string(masked.size());
        put(base, f.text);
        files += " '" + base + "'";
        if (f.hasChanges) {
            put(base + ".changes", f.changes);
            files += " '" + base + ".changes'";
        }
        masked.push_back(&f);
    }
    ASSERT_GT(masked.size(), 750u);
    std::string shell = access("/usr/bin/busybox", X_OK) == 0 ? "busybox sh" : "sh";
    ASSERT_EQ(0, std::system((shell + " " WANPROBE_CAPTURE " --mask" + files).c_str()));

    auto read = [](const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    const std::string conf = s.dir + "/config", save = s.dir + "/save";
    ASSERT_EQ(0, mkdir(conf.c_str(), 0755));
    ASSERT_EQ(0, mkdir(save.c_str(), 0755));
    int mismatches = 0, changed = 0;
    for (size_t i = 0; i < masked.size(); i++) {
        const File &f = *masked[i];
        std::string base = s.dir + "/" + std::to_string(i), got[2];
        for (int m = 0; m < 2; m++) {
            std::string text = m ? read(base + ".masked") : f.text;
            put(conf + "/network_sync", text);
            unlink((save + "/network_sync").c_str());
            if (f.hasChanges)
                put(save + "/network_sync", m ? read(base + ".changes.masked") : f.changes);
            Answer a = lookup(conf, save);
            // the WAN type as the probe compares it: 31 bytes, and its length
            got[m] = a.rc + "|" + a.err + "|" + a.o + "|" + a.type + "|" + a.val.substr(0, a.type == "list" ? 33 : 31) +
                     "|" + std::to_string(a.val.size());
            changed += m == 1 && text != f.text;
        }
        if (got[0] != got[1] && ++mismatches <= 20)
            ADD_FAILURE() << f.name << ": " << got[0].substr(0, 200) << "\n  masked: " << got[1].substr(0, 200);
    }
    EXPECT_EQ(0, mismatches);
    EXPECT_GT(changed, 100) << "the masking changed almost nothing";
}

namespace {

std::string readAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

} // namespace

// Every form in which the library reads a value, in the file and in the
// saved changes, is masked whole: the library reads a value of the same
// length from the masked file, with no letter or digit of the original,
// and the same WAN type. Comments keep no letter or digit either.
TEST(UciRecorded, MaskingHidesEveryValueTheLibraryReadsInEveryForm) {
    const std::string head = "config wan 'wan'\n\toption wan_type 'pptp'\n";
    struct Form {
        const char *what;
        std::string file, changes;
    } forms[] = {
        {"quoted over two lines", head + "\toption password 'Abc\nHunter2'\n", ""},
        {"a backslash ends the line", head + "\toption password Abc\\\nHunter2\n", ""},
        {"a backslash before a CRLF", head + "\toption password Abc\\\r\nHunter2\n", ""},
        {"a backslash ends a double-quoted line", head + "\toption password \"Abc\\\nHunter2\"\n", ""},
        {"two backslashed lines", head + "\toption password Abc\\\n\\\nHunter2\n", ""},
        {"an escaped blank", head + "\toption password Abc\\ Hunter2\n", ""},
        {"quoted pieces", head + "\toption password 'Abc'\"Hunter\"2\n", ""},
        {"a quoted name", head + "\toption 'password' Hunter2\n", ""},
        {"a short keyword", head + "\to password Hunter2\n", ""},
        {"a list", head + "\tlist password Hunter2\n", ""},
        {"a comment in the word", head + "\toption password Hunter2#Pin4711\n", ""},
        {"a change", head, "network_sync.wan.password=Hunter2\n"},
        {"a change whose backslash ends the line", head, "network_sync.wan.password=Abc\\\nHunter2Secret\n"},
        {"a change whose backslash is before a CRLF", head, "network_sync.wan.password=Abc\\\r\nHunter2\n"},
        {"a change double-quoted, a backslash ending the line", head, "network_sync.wan.password=\"Abc\\\nHunter2\"\n"},
        {"a change whose key goes on", head, "network_sync.wan.pass\\\nword=Hunter2\n"},
        {"a change with a quoted key", head, "network_sync.wan.'password'=Hunter2\n"},
        {"a change to a list", head, "|network_sync.wan.password=Hunter2\n"},
        {"a change with a comment", head, "network_sync.wan.password=Hunter2#Pin4711\n"},
        {"a change after a kept one", head, "network_sync.wan.wan_type=pptp\\\n\nnetwork_sync.wan.password=Hunter2\n"},
    };
    Scratch s;
    const std::string conf = s.dir + "/config", save = s.dir + "/save";
    ASSERT_EQ(0, mkdir(conf.c_str(), 0755));
    ASSERT_EQ(0, mkdir(save.c_str(), 0755));
    std::string shell = access("/usr/bin/busybox", X_OK) == 0 ? "busybox sh" : "sh", files;
    for (size_t i = 0; i < sizeof forms / sizeof forms[0]; i++) {
        put(s.dir + "/" + std::to_string(i), forms[i].file);
        put(s.dir + "/" + std::to_string(i) + ".changes", forms[i].changes);
        files += " '" + s.dir + "/" + std::to_string(i) + "' '" + s.dir + "/" + std::to_string(i) + ".changes'";
    }
    ASSERT_EQ(0, std::system((shell + " " WANPROBE_CAPTURE " --mask" + files).c_str()));
    for (size_t i = 0; i < sizeof forms / sizeof forms[0]; i++) {
        const Form &f = forms[i];
        SCOPED_TRACE(f.what);
        std::string base = s.dir + "/" + std::to_string(i), value[2], type[2];
        for (int m = 0; m < 2; m++) {
            put(conf + "/network_sync", m ? readAll(base + ".masked") : f.file);
            put(save + "/network_sync", m ? readAll(base + ".changes.masked") : f.changes);
            Answer a = lookup(conf, save, "network_sync.wan.password");
            ASSERT_EQ("0", a.rc) << a.err;
            ASSERT_EQ("1", a.o) << "the library reads no value";
            value[m] = a.val;
            type[m] = lookup(conf, save).val;
        }
        EXPECT_THAT(value[0], HasSubstr("Hunter")) << value[0];
        EXPECT_EQ(value[0].size(), value[1].size()) << value[1];
        EXPECT_EQ(std::string::npos, value[1].find_first_of("ABCDEFGHIJKLMNOPQRSTUVWYZabcdefghijklmnopqrstuvwyz12345"
                                                            "6789"))
            << value[1];
        EXPECT_EQ("pptp", type[1]);
        EXPECT_EQ(type[0], type[1]);
        for (const char *secret : {"Hunter", "Abc", "Secret", "Pin", "4711"}) {
            EXPECT_EQ(std::string::npos, readAll(base + ".masked").find(secret)) << secret;
            EXPECT_EQ(std::string::npos, readAll(base + ".changes.masked").find(secret)) << secret;
        }
        EXPECT_EQ(f.file.size(), readAll(base + ".masked").size());
        EXPECT_EQ(f.changes.size(), readAll(base + ".changes.masked").size());
    }
}

// Comments, whole-line or after a statement, keep their places and lengths
// with no letter or digit left, so that a parse error's line and byte stay.
TEST(UciRecorded, MaskingHidesTheTextOfComments) {
    const std::string file = "# secret for the ISP line: hunter2\nconfig wan 'wan'\n"
                             "\t#option password 'OldPass-77'\n\toption username 'joe' # pin 4711\n"
                             "\toption wan_type 'pptp' # kept 99\n\toption x 'unterminated\n";
    const std::string changes = "# note Secret9\nnetwork_sync.wan.wan_type=pptp # pin 4711\n";
    Scratch s;
    put(s.dir + "/c", file);
    put(s.dir + "/c.changes", changes);
    std::string shell = access("/usr/bin/busybox", X_OK) == 0 ? "busybox sh" : "sh";
    const std::string command = shell + " " WANPROBE_CAPTURE " --mask '" + s.dir + "/c' '" + s.dir + "/c.changes'";
    ASSERT_EQ(0, std::system(command.c_str()));
    EXPECT_EQ("# xxxxxx xxx xxx XXX xxxx: xxxxxx0\nconfig wan 'wan'\n\t#xxxxxx xxxxxxxx 'XxxXxxx-00'\n"
              "\toption username 'xxx' # xxx 0000\n\toption wan_type 'pptp' # xxxx 00\n\toption x 'xxxxxxxxxxxx\n",
              readAll(s.dir + "/c.masked"));
    // the library passes over a change with a comment after a blank: the whole line is masked
    EXPECT_EQ("# xxxx Xxxxxx0\nxxxxxxx_xxxx.xxx.xxx_xxxx=xxxx # xxx 0000\n", readAll(s.dir + "/c.changes.masked"));
    const std::string conf = s.dir + "/config", save = s.dir + "/save";
    ASSERT_EQ(0, mkdir(conf.c_str(), 0755));
    ASSERT_EQ(0, mkdir(save.c_str(), 0755));
    std::string err[2];
    for (int m = 0; m < 2; m++) {
        put(conf + "/network_sync", readAll(s.dir + (m ? "/c.masked" : "/c")));
        err[m] = lookup(conf, save).err;
    }
    EXPECT_NE("", err[0]);
    EXPECT_EQ(err[0], err[1]);
}

namespace {

// Generated configuration files and saved changes for the masking's
// property. Structure (keywords, section types and names, option names)
// takes no 'Z', no '9' and no byte over 0x7F; every value, comment and
// ignored stretch carries them, wan_type's value aside, so that what
// survives the masking shows.
struct Generated {
    std::string file, changes;
};

class Gen {
  public:
    explicit Gen(unsigned seed) : r_(seed) {}

    Generated make() {
        Generated g;
        int sections = 1 + pick(3);
        for (int s = 0; s < sections; s++) {
            if (pick(4) == 0)
                g.file += comment() + end();
            g.file += std::string(pick(2) ? "config" : "c") + " " + any({"interface", "wan", "sec"}) + " " +
                      (pick(2) ? "'" + kSections[s] + "'" : kSections[s]) + end();
            int options = pick(5);
            for (int o = 0; o < options; o++)
                g.file += statement(o == 0 && s == 0);
        }
        // a value left open runs to the end: the library refuses the file,
        // and nothing of it, wan_type's either, stays
        if (pick(10) == 0)
            g.file +=
                "\toption " + any({"password", "username", "wan_type"}) + " '" + secret() + "\n" + secret() + "\n";
        int changes = pick(4);
        for (int c = 0; c < changes; c++)
            g.changes += change();
        return g;
    }

    static const std::string kSections[3];

  private:
    unsigned r_;
    int pick(int n) {
        r_ = r_ * 1103515245u + 12345u;
        return static_cast<int>((r_ >> 16) % static_cast<unsigned>(n));
    }
    std::string any(std::initializer_list<const char *> v) { return *(v.begin() + pick(static_cast<int>(v.size()))); }
    std::string end() { return pick(8) == 0 ? "\r\n" : "\n"; }
    // a stretch of a value's text: markers, punctuation, bytes over 0x7F
    std::string secret() {
        static const char *const bits[] = {"Z", "9", "Z9", "\xc3\xa9", "\xe2\x82\xac", "-", ".", ":", "Zz", "99", "_"};
        std::string s;
        int n = 1 + pick(5);
        for (int i = 0; i < n; i++)
            s += bits[pick(11)];
        return s;
    }
    std::string comment() { return std::string(pick(2) ? "" : "\t") + "#" + any({"", " "}) + secret(); }
    // a value in one of the forms the library reads
    std::string value(const std::string &v) {
        switch (pick(9)) {
        case 0:
            return "'" + v + "'";
        case 1:
            return "\"" + v + "\"";
        case 2:
            return "\"" + v + "\\\"" + v + "\"";
        case 3:
            return "'" + v + "'\"" + v + "\"" + v;
        case 4:
            return v + "\\\n" + v;
        case 5:
            return "'" + v + "\n" + v + "'";
        case 6:
            return v + ";" + any({"'", "\"", " ", " option x "}) + secret();
        case 7:
            return v + "\\ " + v;
        default:
            return v;
        }
    }
    std::string statement(bool first) {
        std::string kw = any({"option", "o", "list", "l"});
        if (first || pick(4) == 0) {
            // the WAN type: lowercase, as a router writes it, and its forms
            std::string t = any({"pptp", "l2tp", "dhcp", "dslite"}), v;
            switch (pick(6)) {
            case 0:
                v = t + ";" + any({"'", "\"", ""}) + secret();
                break;
            // over two lines, which the probe compares whole
            case 1:
                v = t + "\\\n" + t;
                break;
            case 2:
                v = "'" + t + "\n" + t + "'";
                break;
            // past the 31 bytes the probe compares: masked
            case 3:
                v = "'" + t + std::string(31 - t.size(), 'x') + secret() + "'";
                break;
            default:
                v = value(t);
                break;
            }
            if (v.find('\n') == std::string::npos && pick(2) == 0)
                v = value(t);
            return "\t" + kw + " wan_type " + v + tail() + end();
        }
        return "\t" + kw + " " + any({"password", "username", "dns", "opt_x"}) + " " + value(secret()) + tail() + end();
    }
    std::string tail() { return pick(4) == 0 ? " #" + secret() : ""; }
    std::string change() {
        std::string key = "network_sync." + kSections[pick(3)] + "." + any({"password", "username", "wan_type"});
        std::string v = key.compare(key.size() - 8, 8, "wan_type") == 0 ? any({"pptp", "l2tp", "dhcp"}) : secret();
        std::string prefix = any({"", "", "|", "-"});
        // a deletion's value is a list index, which stays: a marker after it
        if (prefix == "-")
            v = std::to_string(pick(3)) + "." + v;
        // what follows the change's word: nothing, a comment, ';', a blank
        // or more (the library passes such a line over), a CR
        std::string after = pick(2) ? "" : any({"#", ";", " ", " #", " x", "\r", "\t"}) + secret();
        switch (pick(4)) {
        case 0:
            return prefix + key + "='" + v + "'" + after + "\n";
        case 1:
            return prefix + key + "=\"" + v + "\"" + after + "\n";
        case 2:
            return "# " + secret() + "\n";
        default:
            return prefix + key + "=" + v + after + "\n";
        }
    }
};

const std::string Gen::kSections[3] = {"wan", "lan", "sec_a"};

// What the library makes of a file and its changes, in terms the masking
// must keep: the error, or each known option's presence, type and value
// lengths, and the WAN type as the probe takes it.
std::string describe(const std::string &conf, const std::string &save, const Generated &g) {
    put(conf + "/network_sync", g.file);
    put(save + "/network_sync", g.changes);
    std::string out;
    for (const std::string &s : Gen::kSections) {
        for (const char *o : {"password", "username", "dns", "opt_x", "wan_type"}) {
            Answer a = lookup(conf, save, "network_sync." + s + "." + o);
            if (a.rc != "0")
                return "error " + a.rc + " " + a.err;
            // the WAN type as the probe takes it: pptp, l2tp or another, by its first value
            std::string first = a.type == "list" ? a.val.substr(2, a.val.find('"', 2) - 2) : a.val;
            const std::string compared = first.substr(0, 31);
            std::string wt = compared == "pptp" || compared == "l2tp" ? first : "other";
            std::string v = std::to_string(a.val.size()) + (std::string(o) == "wan_type" ? " " + wt : "");
            out += s + "." + o + ":" + a.o + a.type + ":" + (a.o == "1" ? v : "") + "\n";
        }
    }
    return out;
}

// A marker of a value, a comment or an ignored stretch that survived.
std::string survivor(const std::string &text) {
    for (size_t i = 0; i < text.size(); i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == 'Z' || c == '9' || c >= 0x80)
            return "byte " + std::to_string(i) + ": ..." + text.substr(i < 20 ? 0 : i - 20, 40) + "...";
    }
    return "";
}

} // namespace

// The masking, as a property of generated files: the library reads the
// masked file and changes as the original (the same options, types, value
// lengths and WAN type, or the same error at the same line and byte), and
// no byte of a value, a comment or an ignored stretch survives. The seeds
// go on from WANPROBE_MASK_SEED for WANPROBE_MASK_FILES files (the fuzz
// step runs more); each file in the regressions folder is checked too.
TEST(UciRecorded, MaskingHoldsOnGeneratedFiles) {
    const char *seedEnv = std::getenv("WANPROBE_MASK_SEED"), *countEnv = std::getenv("WANPROBE_MASK_FILES");
    unsigned seed = seedEnv != nullptr ? static_cast<unsigned>(std::strtoul(seedEnv, nullptr, 10)) : 1;
    int count = countEnv != nullptr ? std::atoi(countEnv) : 400;
    std::vector<Generated> files;
    files.reserve(static_cast<size_t>(count > 0 ? count : 0));
    for (int i = 0; i < count; i++)
        files.push_back(Gen(seed + static_cast<unsigned>(i)).make());
    if (DIR *d = opendir(WANPROBE_MASK_REGRESSIONS)) {
        // cppcheck-suppress readdirCalled
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > 5 && n.compare(n.size() - 5, 5, ".conf") == 0) {
                std::string base = std::string(WANPROBE_MASK_REGRESSIONS) + "/" + n.substr(0, n.size() - 5);
                files.push_back({readAll(base + ".conf"), readAll(base + ".changes")});
            }
        }
        closedir(d);
    }
    Scratch s;
    std::string shell = access("/usr/bin/busybox", X_OK) == 0 ? "busybox sh" : "sh", names;
    for (size_t i = 0; i < files.size(); i++) {
        put(s.dir + "/" + std::to_string(i), files[i].file);
        put(s.dir + "/" + std::to_string(i) + ".changes", files[i].changes);
        names += " '" + s.dir + "/" + std::to_string(i) + "' '" + s.dir + "/" + std::to_string(i) + ".changes'";
        // a command line of at most some 64 KiB, under the kernel's limit on one argument
        if (names.size() > 60000 || i + 1 == files.size()) {
            ASSERT_EQ(0, std::system((shell + " " WANPROBE_CAPTURE " --mask" + names).c_str()));
            names.clear();
        }
    }
    const std::string conf = s.dir + "/config", save = s.dir + "/save";
    ASSERT_EQ(0, mkdir(conf.c_str(), 0755));
    ASSERT_EQ(0, mkdir(save.c_str(), 0755));
    int failures = 0;
    for (size_t i = 0; i < files.size() && failures < 5; i++) {
        std::string base = s.dir + "/" + std::to_string(i);
        Generated masked{readAll(base + ".masked"), readAll(base + ".changes.masked")};
        std::string want = describe(conf, save, files[i]), got = describe(conf, save, masked);
        std::string left = survivor(masked.file) + survivor(masked.changes);
        if (want == got && left.empty())
            continue;
        failures++;
        ADD_FAILURE() << "file " << i << (i < static_cast<size_t>(count) ? " of seed " + std::to_string(seed + i) : "")
                      << (want != got ? ": the library reads the masked file otherwise" : "")
                      << (left.empty() ? "" : ": a marker survives at " + left) << "\n--- file:\n"
                      << files[i].file << "--- changes:\n"
                      << files[i].changes << "--- masked:\n"
                      << masked.file << "--- masked changes:\n"
                      << masked.changes << "--- the library, original:\n"
                      << want << "--- masked:\n"
                      << got;
    }
}
