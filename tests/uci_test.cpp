// The configuration stand-in: file texts, their lookups and the exact
// error lines.
#include <gtest/gtest.h>

#include <uci.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "uci_internal.h"

namespace {

// Writes configuration texts into a temporary folder, looks keys up through the uci calls and
// compares the return code, the value and the printed error. ConfDir owns the folder and removes
// it at the end of the scope. The lookup helper runs one key through a new context and flattens
// the outcome into a Lookup, which the table test compares row by row. One test calls uci directly
// instead, to see the fields of uci_ptr and a second lookup in the same context.
struct ConfDir {
    std::string dir;
    ConfDir() {
        char tmpl[] = "/tmp/wanprobe-uci.XXXXXX";
        dir = mkdtemp(tmpl);
    }
    ~ConfDir() {
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(0, std::system(cmd.c_str()));
    }
    // The name is the package, the first part of a key: "network_sync" answers
    // "network_sync.wan.x". The temporary stream closes at the end of the statement, so the text
    // is on disk before a lookup follows.
    void write(const std::string &name, const std::string &text) {
        std::ofstream(dir + "/" + name, std::ios::binary) << text;
    }
};

// The outcome as plain copies, which stay valid after the context is freed. On success error stays
// empty, and on failure value does.
struct Lookup {
    int rc;
    std::string value; // the string value, or the list's values joined by '|'; "<none>" when absent
    std::string error; // what uci_perror printed
};

// Each call allocates its own context, so a package loaded for one key can't answer the next one.
Lookup lookup(const ConfDir &d, const std::string &key) {
    uci_context *ctx = uci_alloc_context();
    EXPECT_TRUE(hostuci::setConfDir(ctx, d.dir.c_str()));
    // The lookup writes into the key while splitting it, so it works on a copy and the caller's
    // string stays whole.
    std::string path = key;
    uci_ptr ptr;
    Lookup out;
    out.rc = uci_lookup_ptr(ctx, &ptr, &path[0], true);
    if (out.rc != UCI_OK) {
        // uci_perror prints to stderr and takes the error from the context, so the capture has to
        // surround it and both must come before uci_free_context.
        testing::internal::CaptureStderr();
        uci_perror(ctx, "lookup ptr");
        out.error = testing::internal::GetCapturedStderr();
    } else if (ptr.o == nullptr) {
        out.value = "<none>";
    } else if (ptr.o->type == UCI_TYPE_STRING) {
        out.value = ptr.o->v.string;
    } else {
        uci_element *e;
        uci_foreach_element(&ptr.o->v.list, e) {
            // The bar goes in front of a value once there is text before it: "l2tp" and then
            // "dhcp" give "l2tp|dhcp".
            out.value += (out.value.empty() ? "" : "|") + std::string(e->name);
        }
    }
    uci_free_context(ctx);
    return out;
}

// One row of the table. A null text means that no file is written at all, unlike an empty text,
// which makes an empty file. The value is compared only when rc is UCI_OK.
struct Case {
    const char *name;
    const char *text;
    const char *key;
    int rc;
    const char *value;
    const char *error;
    size_t textLen = 0; // for texts holding NUL bytes; 0: up to the first NUL
};

} // namespace

TEST(UciLookup, Table) {
    // Byte positions in the errors count within the reported line. The text config wan 'wan has 15
    // characters and stops at byte 15; with an open quote a newline counts too, so the 22
    // characters of the 'pptp line and its newline give 23.
    const Case cases[] = {
        {"single quotes", "config wan 'wan'\n\toption wan_type 'pptp'\n", "network_sync.wan.wan_type", 0, "pptp", ""},
        {"double quotes and escapes", "config wan wan\n\toption wan_type \"a\\\"b\\\\c\"\n",
         "network_sync.wan.wan_type", 0, "a\"b\\c", ""},
        {"bare words and backslash", "config wan wan\n option wan_type l2\\ tp\n", "network_sync.wan.wan_type", 0,
         "l2 tp", ""},
        {"no escapes inside single quotes", "config wan wan\n option x 'a\\b'\n", "network_sync.wan.x", 0, "a\\b", ""},
        {"comments and blank lines", "# head\n\nconfig wan 'wan' # trailing\n\n  # inner\n\toption wan_type dhcp # c\n",
         "network_sync.wan.wan_type", 0, "dhcp", ""},
        {"quoted value spanning lines", "config wan wan\n option x 'a\nb'\n", "network_sync.wan.x", 0, "a\nb", ""},
        {"later option replaces", "config wan wan\n option x 1\n option x 2\n", "network_sync.wan.x", 0, "2", ""},
        {"list values", "config wan wan\n list x 'l2tp'\n list x dhcp\n", "network_sync.wan.x", 0, "l2tp|dhcp", ""},
        {"repeated section merges", "config wan wan\n option a 1\nconfig wan wan\n option b 2\n", "network_sync.wan.a",
         0, "1", ""},
        {"unnamed section by index", "config wan\n option x first\nconfig wan\n option x second\n",
         "network_sync.@wan[-1].x", 0, "second", ""},
        {"package line", "package network_sync\nconfig wan wan\n option x y\n", "network_sync.wan.x", 0, "y", ""},
        {"empty value", "config wan wan\n option x ''\n", "network_sync.wan.x", 0, "", ""},
        {"option without a value is empty", "config wan wan\n option a 'one'\n option x\n", "network_sync.wan.x", 0, "",
         ""},
        {"an unnamed section after a named one", "config wan 'a'\nconfig wan\n option x 1\n", "network_sync.a.x", 0,
         "<none>", ""},
        {"option missing", "config wan 'wan'\n\toption mtu 1500\n", "network_sync.wan.wan_type", 0, "<none>", ""},
        {"section missing", "config lan 'lan'\n", "network_sync.wan.wan_type", 0, "<none>", ""},
        {"empty file", "", "network_sync.wan.wan_type", 0, "<none>", ""},
        {"NUL ends a line", "config wan wan\n option x ab\0cd ef\n", "network_sync.wan.x", 0, "ab", "", 34},
        {"unterminated quote", "config wan 'wan", "network_sync.wan.wan_type", UCI_ERR_PARSE, "",
         "lookup ptr: Parse error (EOF with unterminated ') at line 1, byte 15\n"},
        {"unterminated quote with newline", "config wan wan\n\toption wan_type 'pptp\n", "network_sync.wan.wan_type",
         UCI_ERR_PARSE, "", "lookup ptr: Parse error (EOF with unterminated ') at line 2, byte 23\n"},
        {"unterminated double quote", "config wan \"wan\n", "network_sync.wan.wan_type", UCI_ERR_PARSE, "",
         "lookup ptr: Parse error (EOF with unterminated \") at line 1, byte 16\n"},
        {"too many arguments", "config wan 'wan'\n\toption wan_type 'pptp' foo\n", "network_sync.wan.wan_type",
         UCI_ERR_PARSE, "", "lookup ptr: Parse error (too many arguments) at line 2, byte 28\n"},
        {"option before a section", "option wan_type pptp\n", "network_sync.wan.wan_type", UCI_ERR_PARSE, "",
         "lookup ptr: Parse error (option/list command found before the first section) at line 1, byte 0\n"},
        {"invalid name", "config wan wan\n\toption wan-type pptp\n", "network_sync.wan.wan_type", UCI_ERR_PARSE, "",
         "lookup ptr: Parse error (invalid character in name field) at line 2, byte 17\n"},
        {"unknown command", "config wan wan\nfoo bar\n", "network_sync.wan.x", UCI_ERR_PARSE, "",
         "lookup ptr: Parse error (invalid command) at line 2, byte 0\n"},
        {"config without type", "config\n", "network_sync.wan.x", UCI_ERR_PARSE, "",
         "lookup ptr: Parse error (insufficient arguments) at line 1, byte 7\n"},
        {"binary bytes", "\x01\x02\xff\n", "network_sync.wan.x", UCI_ERR_PARSE, "",
         "lookup ptr: Parse error (invalid command) at line 1, byte 0\n"},
        {"invalid package name", "", "../etc.wan.x", UCI_ERR_INVAL, "", "lookup ptr: Invalid argument\n"},
        {"missing package", nullptr, "network_sync.wan.wan_type", UCI_ERR_NOTFOUND, "",
         "lookup ptr: Entry not found\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ConfDir d;
        // The row with a NUL gives its length as 34: 15 bytes for the first line, 12 up to the
        // NUL, the NUL itself and 6 after it. strlen would stop at 27 and the file would hold no
        // NUL.
        if (c.text != nullptr)
            d.write("network_sync", std::string(c.text, c.textLen ? c.textLen : std::strlen(c.text)));
        Lookup got = lookup(d, c.key);
        EXPECT_EQ(c.rc, got.rc);
        if (c.rc == UCI_OK) {
            EXPECT_EQ(c.value, got.value);
        }
        // Compared for successful rows too, where both sides are empty because the helper calls
        // uci_perror only on failure.
        EXPECT_EQ(c.error, got.error);
    }
}

TEST(UciLookup, AFolderInPlaceOfTheFileIsNotFound) {
    ConfDir d;
    // The entry exists under the package's name but is no regular file; the message has to be the
    // same as for a package that is absent.
    ASSERT_EQ(0, mkdir((d.dir + "/network_sync").c_str(), 0755));
    EXPECT_EQ("lookup ptr: Entry not found\n", lookup(d, "network_sync.wan.wan_type").error);
}

TEST(UciLookup, SplitsTheKeyInPlaceAndReportsWhatWasFound) {
    ConfDir d;
    d.write("network_sync", "config wan 'wan'\n\toption wan_type 'pptp'\n");
    uci_context *ctx = uci_alloc_context();
    ASSERT_TRUE(hostuci::setConfDir(ctx, d.dir.c_str()));
    // Must be a writable array: the package, section and option strings checked below are the
    // pieces of the split key.
    char key[] = "network_sync.wan.wan_type";
    uci_ptr ptr;
    ASSERT_EQ(UCI_OK, uci_lookup_ptr(ctx, &ptr, key, true));
    EXPECT_STREQ("network_sync", ptr.package);
    EXPECT_STREQ("wan", ptr.section);
    EXPECT_STREQ("wan_type", ptr.option);
    EXPECT_EQ(UCI_TYPE_OPTION, ptr.target);
    EXPECT_TRUE(ptr.flags & UCI_LOOKUP_COMPLETE);
    ASSERT_NE(nullptr, ptr.o);
    // last points at the deepest element found, here the option's own element, so the addresses
    // must match and not just the names.
    EXPECT_EQ(&ptr.o->e, ptr.last);
    char other[] = "network_sync.lan.x";
    // The same ptr is used again, so the null section also shows that the second lookup replaces
    // what the first one left there. The missing section still returns UCI_OK, without the
    // complete flag.
    ASSERT_EQ(UCI_OK, uci_lookup_ptr(ctx, &ptr, other, true)); // package already loaded
    EXPECT_EQ(nullptr, ptr.s);
    EXPECT_FALSE(ptr.flags & UCI_LOOKUP_COMPLETE);
    uci_free_context(ctx);
}

TEST(UciLookup, LargeFilesParseInFull) {
    std::string text;
    // Each host section takes at least 233 bytes, so over 4.6 million bytes come before the
    // section that is looked up. It stands last, so a parser that stopped early would not find it.
    for (int i = 0; i < 20000; i++)
        text += "config host 'h" + std::to_string(i) + "'\n\toption name '" + std::string(200, 'n') + "'\n";
    text += "config wan 'wan'\n\toption wan_type '" + std::string(100000, 'p') + "'\n";
    ConfDir d;
    d.write("network_sync", text);
    Lookup got = lookup(d, "network_sync.wan.wan_type");
    EXPECT_EQ(UCI_OK, got.rc);
    // The length shows that a single value of 100000 characters comes back uncut.
    EXPECT_EQ(100000u, got.value.size());
}
