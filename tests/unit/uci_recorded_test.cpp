// SPDX-License-Identifier: ISC
// Replays every configuration recorded from the router's own library: the
// stand-in must give the same answer to the probe's lookup.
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
            got[m] = a.rc + "|" + a.err + "|" + a.o + "|" + a.type + "|" + a.val;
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
        EXPECT_NE(std::string::npos, value[0].find("Hunter")) << value[0];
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
    EXPECT_EQ("# xxxx Xxxxxx0\nnetwork_sync.wan.wan_type=pptp # xxx 0000\n", readAll(s.dir + "/c.changes.masked"));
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
