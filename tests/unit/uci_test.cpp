// SPDX-License-Identifier: ISC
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

// Each test builds real files on disk and reads them back through the uci calls. This type owns
// one temporary folder: the constructor creates it, write() puts package files in it, and the
// destructor removes it. The lookup helper then points a new context at the folder and turns the
// outcome into plain strings, which the tables compare with their expected values and error lines.
// The object has to outlive the lookups that use its folder.
struct ConfDir {
    std::string dir;
    ConfDir() {
        char tmpl[] = "uci-test.XXXXXX";
        // mkdtemp replaces the six X's in place, so the template must be a writable array. The
        // path is relative, so the folder lies in the working directory of the test run.
        dir = mkdtemp(tmpl);
    }
    ~ConfDir() {
        // Recursive removal is needed because tests also leave subfolders, a fifo and symbolic
        // links here; rm deletes the links themselves and does not follow them.
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(0, std::system(cmd.c_str()));
    }
    void write(const std::string &name, const std::string &text) {
        // Binary mode and the string's own length keep CRLF and NUL bytes exactly as the case
        // gives them. The temporary stream closes at the end of the statement, so the file is
        // complete before a lookup reads it.
        std::ofstream(dir + "/" + name, std::ios::binary) << text;
    }
};

struct Lookup {
    int rc;
    std::string value; // the string value, or the list's values joined by '|'; "<none>" when absent
    std::string error; // what uci_perror printed
};

// Saved changes are read from saveDir; by default from a folder that does
// not exist.
Lookup lookup(const ConfDir &d, const std::string &key, const std::string &saveDir = "") {
    // A new context for each call means that no package loaded by an earlier lookup can answer
    // this one.
    uci_context *ctx = uci_alloc_context();
    EXPECT_TRUE(hostuci::setConfDir(ctx, d.dir.c_str()));
    EXPECT_TRUE(hostuci::setSaveDir(ctx, (saveDir.empty() ? d.dir + "/none" : saveDir).c_str()));
    // uci_lookup_ptr splits the key in place, so it gets a writable copy that lives as long as
    // ptr.
    std::string path = key;
    uci_ptr ptr;
    Lookup out;
    out.rc = uci_lookup_ptr(ctx, &ptr, &path[0], true);
    if (out.rc != UCI_OK) {
        // The message is available only as text on stderr, so the capture starts right before
        // printing. This must happen while the context still exists, because it is what uci_perror
        // reports on.
        testing::internal::CaptureStderr();
        uci_perror(ctx, "lookup ptr");
        out.error = testing::internal::GetCapturedStderr();
    } else if (ptr.o == nullptr) {
        // A missing option or section is still UCI_OK; only the null option pointer tells it apart
        // from a value that was found.
        out.value = "<none>";
    } else if (ptr.o->type == UCI_TYPE_STRING) {
        out.value = ptr.o->v.string;
    } else {
        uci_element *e;
        uci_foreach_element(&ptr.o->v.list, e) {
            out.value += (out.value.empty() ? "" : "|") + std::string(e->name);
        }
    }
    // The value and the message have been copied into out by now, so nothing returned points into
    // the freed context.
    uci_free_context(ctx);
    return out;
}

struct Case {
    const char *name;
    const char *text;
    const char *key;
    int rc;
    // Compared only when rc is UCI_OK; the failing rows hold "" here.
    const char *value;
    const char *error;
    size_t textLen = 0; // for texts holding NUL bytes; 0: up to the first NUL
};

} // namespace

TEST(UciLookup, Table) {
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
        {"package line", "package network_sync\nconfig wan wan\n option x y\n", "network_sync.wan.x", 0, "y", ""},
        {"an empty value is passed over", "config wan wan\n option x ''\n", "network_sync.wan.x", 0, "<none>", ""},
        {"an option without a value keeps the earlier one", "config wan wan\n option x 'one'\n option x\n",
         "network_sync.wan.x", 0, "one", ""},
        {"an empty list value is kept", "config wan wan\n list x ''\n", "network_sync.wan.x", 0, "", ""},
        {"CRLF line ends", "config wan 'wan'\r\n\toption x 'pptp'\r\n", "network_sync.wan.x", 0, "pptp", ""},
        {"# inside a bare word", "config wan 'wan'\n\toption x pptp#x\n", "network_sync.wan.x", 0, "pptp", ""},
        {"; after blanks starts another statement", "config wan wan ; option x y\n", "network_sync.wan.x", 0, "y", ""},
        // the word's terminator is written over the ';' that ended it
        {"; right after a word ends the line", "config wan wan; option x y\n", "network_sync.wan.x", 0, "<none>", ""},
        {"an unnamed section after a named one", "config wan 'a'\nconfig wan\n option x 1\n", "network_sync.a.x", 0,
         "<none>", ""},
        {"option missing", "config wan 'wan'\n\toption mtu 1500\n", "network_sync.wan.wan_type", 0, "<none>", ""},
        {"section missing", "config lan 'lan'\n", "network_sync.wan.wan_type", 0, "<none>", ""},
        {"empty file", "", "network_sync.wan.wan_type", 0, "<none>", ""},
        // a line is read in pieces of the buffer's size; a NUL ends a piece and the next one is written over it
        {"NUL drops the rest of a piece", "config wan wan\n option x ab\0cd ef\n", "network_sync.wan.x", 0, "ab", "",
         34},
        {"NUL joins the next line", "config wan wan\n option x 'a\0b'\n option y c'\n", "network_sync.wan.x", 0,
         "a option y c", "", 44},
        {"unterminated quote on a last line without newline", "config wan 'wan", "network_sync.wan.wan_type",
         UCI_ERR_PARSE, "", "lookup ptr: Parse error (EOF with unterminated ') at line 0, byte 15\n"},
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
        {"keyword and newline are one word", "config\n", "network_sync.wan.x", UCI_ERR_PARSE, "",
         "lookup ptr: Parse error (invalid command) at line 1, byte 0\n"},
        {"config without type", "config \n", "network_sync.wan.x", UCI_ERR_PARSE, "",
         "lookup ptr: Parse error (insufficient arguments) at line 1, byte 8\n"},
        {"keyword at the end of the file", "config wan wan\nlist", "network_sync.wan.x", UCI_ERR_PARSE, "",
         "lookup ptr: Parse error (option without name) at line 1, byte 0\n"},
        {"section name used again with another type", "config wan wan\nconfig lan wan\n", "network_sync.wan.x",
         UCI_ERR_PARSE, "",
         "lookup ptr: Parse error (section of different type overwrites prior section with same name) at line 2, "
         "byte 15\n"},
        {"byte-order mark",
         "\xef\xbb\xbf"
         "config wan wan\n",
         "network_sync.wan.x", UCI_ERR_PARSE, "", "lookup ptr: Parse error (invalid command) at line 1, byte 0\n"},
        {"binary bytes", "\x01\x02\xff\n", "network_sync.wan.x", UCI_ERR_PARSE, "",
         "lookup ptr: Parse error (invalid command) at line 1, byte 0\n"},
        {"a package name that is no file name", "", "a/b.wan.x", UCI_ERR_INVAL, "", "lookup ptr: Invalid argument\n"},
        {"missing package", nullptr, "network_sync.wan.wan_type", UCI_ERR_NOTFOUND, "",
         "lookup ptr: Entry not found\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The folder must be new for each row: the "missing package" row writes nothing and would
        // otherwise find the file of the row before it.
        ConfDir d;
        if (c.text != nullptr)
            d.write("network_sync", std::string(c.text, c.textLen ? c.textLen : std::strlen(c.text)));
        Lookup got = lookup(d, c.key);
        EXPECT_EQ(c.rc, got.rc);
        if (c.rc == UCI_OK) {
            EXPECT_EQ(c.value, got.value);
        }
        // Checked for successful rows too: lookup leaves the error empty on success, which matches
        // their "", and an unexpected failure shows its message here.
        EXPECT_EQ(c.error, got.error);
    }
}

TEST(UciLookup, WhatIsNoRegularFileIsNotFoundAtOnce) {
    ConfDir d;
    ASSERT_EQ(0, mkdir((d.dir + "/folder").c_str(), 0755));
    ASSERT_EQ(0, mkfifo((d.dir + "/fifo").c_str(), 0644)); // nobody writes: opening it would wait
    // Link targets are resolved from the link's own folder, so the two links point at each other
    // and following either never reaches a file.
    ASSERT_EQ(0, symlink("loop_b", (d.dir + "/loop_a").c_str()));
    ASSERT_EQ(0, symlink("loop_a", (d.dir + "/loop_b").c_str()));
    for (const char *name : {"folder", "fifo", "loop_a"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ("lookup ptr: Entry not found\n", lookup(d, std::string(name) + ".wan.wan_type").error);
    }
}

TEST(UciLookup, SavedChangesApplyOnTopOfTheFile) {
    // All rows look up the same key, network_sync.wan.wan_type. The first character of a change
    // selects its kind: '-' removes, '|' adds to a list, '~' removes from a list, '@' renames, and
    // none of these sets a value. Adding 'pptp' to the plain option dhcp turns it into a list,
    // hence "dhcp|pptp".
    struct Row {
        const char *name, *file, *changes, *value;
    } rows[] = {
        {"a saved value", "config wan wan\n option wan_type dhcp\n", "network_sync.wan.wan_type='pptp'\n", "pptp"},
        {"a saved removal", "config wan wan\n option wan_type pptp\n", "-network_sync.wan.wan_type\n", "<none>"},
        {"an empty value removes", "config wan wan\n option wan_type pptp\n", "network_sync.wan.wan_type=''\n",
         "<none>"},
        {"a section, then its option", "", "network_sync.wan='wan'\nnetwork_sync.wan.wan_type='l2tp'\n", "l2tp"},
        {"a list entry added", "config wan wan\n option wan_type dhcp\n", "|network_sync.wan.wan_type='pptp'\n",
         "dhcp|pptp"},
        {"a list entry removed", "config wan wan\n list wan_type a\n list wan_type b\n",
         "~network_sync.wan.wan_type='a'\n", "b"},
        {"a renamed section", "config wan lan\n option wan_type pptp\n", "@network_sync.lan='wan'\n", "pptp"},
        {"a line ending in CR is passed over", "config wan wan\n option wan_type dhcp\n",
         "network_sync.wan.wan_type='pptp'\r\n", "dhcp"},
        {"another package is passed over", "config wan wan\n option wan_type dhcp\n", "other.wan.wan_type='pptp'\n",
         "dhcp"},
        {"a malformed line is passed over, the next one applies", "config wan wan\n",
         "garbage\nnetwork_sync.wan.wan_type=pptp\n", "pptp"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // Both the configuration and its changes are stored under the package's name, so they need
        // separate folders.
        ConfDir conf, save;
        conf.write("network_sync", r.file);
        save.write("network_sync", r.changes);
        // Comparing the value alone is enough: a failed lookup leaves it empty, and no row expects
        // an empty value.
        EXPECT_EQ(r.value, lookup(conf, "network_sync.wan.wan_type", save.dir).value);
    }
    // The same kind of changes yields a value in the row with an empty file; here the package file
    // does not exist at all, and the changes alone must not create the package.
    ConfDir none, save;
    save.write("network_sync", "network_sync.wan='wan'\nnetwork_sync.wan.wan_type='pptp'\n");
    EXPECT_EQ("lookup ptr: Entry not found\n", lookup(none, "network_sync.wan.wan_type", save.dir).error)
        << "saved changes without a file";
}

TEST(UciLookup, SplitsTheKeyInPlaceAndReportsWhatWasFound) {
    ConfDir d;
    d.write("network_sync", "config wan 'wan'\n\toption wan_type 'pptp'\n");
    uci_context *ctx = uci_alloc_context();
    ASSERT_TRUE(hostuci::setConfDir(ctx, d.dir.c_str()));
    // An array and not a pointer to a literal, since the lookup writes into the key.
    char key[] = "network_sync.wan.wan_type";
    uci_ptr ptr;
    ASSERT_EQ(UCI_OK, uci_lookup_ptr(ctx, &ptr, key, true));
    EXPECT_STREQ("network_sync", ptr.package);
    EXPECT_STREQ("wan", ptr.section);
    EXPECT_STREQ("wan_type", ptr.option);
    EXPECT_EQ(UCI_TYPE_OPTION, ptr.target);
    EXPECT_TRUE(ptr.flags & UCI_LOOKUP_COMPLETE);
    ASSERT_NE(nullptr, ptr.o);
    // last is the deepest element found, here the one embedded in the option itself.
    EXPECT_EQ(&ptr.o->e, ptr.last);
    char other[] = "network_sync.lan.x";
    ASSERT_EQ(UCI_OK, uci_lookup_ptr(ctx, &ptr, other, true)); // package already loaded
    // The same ptr still held the wan section from the first lookup, so null here also shows that
    // the call resets it. The return code stays UCI_OK, which is why callers have to look at the
    // COMPLETE flag or the pointers.
    EXPECT_EQ(nullptr, ptr.s);
    EXPECT_FALSE(ptr.flags & UCI_LOOKUP_COMPLETE);
    uci_free_context(ctx);
}

// Sized to what a router parses in a fraction of a second: its library
// walks a list to find each named section.
TEST(UciLookup, LargeFilesParseInFull) {
    std::string text;
    for (int i = 0; i < 2000; i++)
        text += "config host 'h" + std::to_string(i) + "'\n\toption name '" + std::string(200, 'n') + "'\n";
    // The wanted section comes last, after roughly 470,000 bytes of others, so it is found only if
    // everything before it was parsed. Its value makes one line of more than 100,000 bytes, and a
    // cut value would show in the size.
    text += "config wan 'wan'\n\toption wan_type '" + std::string(100000, 'p') + "'\n";
    ConfDir d;
    d.write("network_sync", text);
    Lookup got = lookup(d, "network_sync.wan.wan_type");
    EXPECT_EQ(UCI_OK, got.rc);
    EXPECT_EQ(100000u, got.value.size());
}

namespace {

// Without a context, as the router's library answers: the lookup is an
// invalid argument, the message says so, and freeing it is a crash.
TEST(UciNullContext, AnswersAsTheRoutersLibrary) {
    std::string path = "network_sync.wan.wan_type";
    uci_ptr ptr;
    EXPECT_EQ(UCI_ERR_INVAL, uci_lookup_ptr(nullptr, &ptr, &path[0], true));
    testing::internal::CaptureStderr();
    uci_perror(nullptr, "lookup ptr");
    EXPECT_EQ("lookup ptr: Invalid argument\n", testing::internal::GetCapturedStderr());
    // In this style the child process starts the test program afresh and runs this test again up
    // to the death statement, instead of continuing from a fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The anchors make the pattern cover the child's whole stderr, so extra output before or after
    // the message fails the test too.
    EXPECT_DEATH(uci_free_context(nullptr), "^uci_free_context: NULL configuration context\n$");
}

} // namespace
