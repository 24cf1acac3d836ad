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
#include "uci_internal.h"

namespace {

// What the lookup gave, written as the recording writes it.
struct Answer {
    // All text, so one comparison covers every outcome. A failed lookup fills only rc and err; a
    // lookup that succeeds without finding an option leaves type and val empty, with o as "0".
    std::string rc, err, o, type, val;
};

// Each item keeps a trailing comma, the last included, and an empty list gives []. Names go in
// unescaped, which matches recordedList because that unquotes its items too.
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
    // uci_lookup_ptr takes a writable char * and libuci splits the key in place, so it gets its
    // own NUL-terminated copy, which has to outlive the use of ptr.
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
    // The option belongs to the context, so type and val are copied into strings before this.
    uci_free_context(ctx);
    return a;
}

// The recorded list form keeps its quotes: ["a","b",]
std::string recordedList(const std::string &real) {
    size_t at = real.find(" val=[");
    if (at == std::string::npos)
        return "";
    std::string out = "[";
    // Six is the length of " val=[", so i lands on the first item's quote, or on the closing
    // bracket of an empty list, where the loop ends at once.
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
        // mkdtemp writes the chosen name over the X's, so this must be an array and not a literal.
        char tmpl[] = "uci-recorded.XXXXXX"; // in the build folder
        dir = mkdtemp(tmpl);
    }
    ~Scratch() { EXPECT_EQ(0, std::system(("rm -rf '" + dir + "'").c_str())); }
};

void put(const std::string &path, const std::string &text) {
    // The temporary stream closes at the end of this statement, so the text is on disk before a
    // lookup reads it.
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
        // The cases share one scratch folder. The last one may have left a file or a folder here,
        // so both removals are tried and their failures ignored.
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
        // Only a mismatch raises the count. The 41st is still counted but prints nothing, so the
        // final check reports the full total.
        if (!same && ++mismatches <= 40)
            ADD_FAILURE() << "case " << c.number << ": got rc=" << got.rc << " err=\"" << got.err << "\" o=" << got.o
                          << " type=" << got.type << " val=" << got.val.substr(0, 80)
                          << "\n  router: " << real.substr(0, 300);
    }
    EXPECT_EQ(0, mismatches);
}
