// SPDX-License-Identifier: ISC
// What the capture reads on a router, and how: regular files and plain
// names only, each file once from one opening, and a masked copy checked
// by the router's own uci before anything is written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"
#include "packages.h"
#include "scenario.h"

using testing::HasSubstr;

namespace e2e {
namespace {

// What the capture reads is a regular file or nothing: a link (which any
// process that can write /tmp may plant), a FIFO or a folder is refused in
// one line naming it, and so is a name that the scenario's reader would
// take for a section or a comment. Nothing is written.
TEST(Captured, TheCaptureReadsRegularFilesAndPlainNamesOnly) {
    if (hostToolsOnly())
        GTEST_SKIP() << "runs this build's native probe and bus command";
    ASSERT_EQ(0, access(BUSYBOX, X_OK)) << "busybox is needed (Debian: busybox)";
    RouterTools tools;
    const std::string changes = "/tmp/.uci/network_sync";
    struct Case {
        std::string scenario, before, ifname, err;
    } cases[] = {
        {"changes-pptp", "rm " + changes + " && ln -s /etc/config/network_sync " + changes, "wan26",
         changes + " is a symbolic link, not a file"},
        {"dslite", "mkdir -p /tmp/.uci && mkfifo " + changes, "wan26", changes + " is a FIFO, not a file"},
        {"dslite", "mkdir -p " + changes, "wan26", changes + " is a folder, not a file"},
        {"config-dir", "", "wan26", "/etc/config/network_sync is a folder, not a file"},
        {"dslite", "", "[changes]", "'[changes]' begins as a scenario's section or comment line does"},
        {"dslite", "", "#wan26", "'#wan26' begins as a scenario's section or comment line does"},
        {"dslite", "", "abcdefghijklmnop", "'abcdefghijklmnop' has more than 15 bytes"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.err);
        std::string script = (c.before.empty() ? "" : c.before + " && ") + "exec env PATH=" + tools.dir + " sh " +
                             CAPTURE_SH + " '" + c.ifname + "'";
        Result r = runCommand(scenarioPath(c.scenario), {"sh", "-c", script});
        EXPECT_NE(0, r.status);
        EXPECT_EQ("", r.out);
        EXPECT_EQ(0u, r.err.find("capture: " + c.err)) << r.err;
        EXPECT_EQ(r.err.size() - 1, r.err.find('\n')) << r.err;
    }
    // --mask refuses what a capture refuses
    char tmpl[] = "e2e-nul.XXXXXX";
    close(mkstemp(tmpl));
    std::ofstream(tmpl, std::ios::binary) << std::string("config wan 'wan'\n\toption password 'a\0b'\n", 40);
    Result r = runCommand(scenarioPath("dslite"), {"sh", CAPTURE_SH, "--mask", tmpl});
    EXPECT_NE(0, r.status);
    EXPECT_EQ(0u, r.err.find(std::string("capture: NUL bytes in ") + tmpl)) << r.err;
    EXPECT_NE(0, access((std::string(tmpl) + ".masked").c_str(), F_OK));
    unlink(tmpl);
}

// Each file is read once, from one opening: what another user puts in its
// place after the capture has taken it is never read, and a file that is
// not the capturing user's is refused.
TEST(Captured, EachFileIsReadOnceFromOneOpening) {
    if (hostToolsOnly())
        GTEST_SKIP() << "runs this build's native probe and bus command";
    RouterTools tools;
    // the router's uci, behind a wrapper that, the first time it is asked,
    // puts a link to a root-only file at the saved changes' place
    const std::string wrapper = tools.dir + "/uci", real = std::string(UBUS_CMD_DIR) + "/uci";
    ASSERT_EQ(0, unlink(wrapper.c_str()));
    std::ofstream(wrapper) << "#!/bin/sh\nif [ ! -e /var/run/swapped ]; then : >/var/run/swapped; "
                              "rm -f /tmp/.uci/network_sync; ln -s /var/run/hostapd-phy0.conf /tmp/.uci/network_sync; "
                              "fi\nexec '"
                           << real << "' \"$@\"\n";
    ASSERT_EQ(0, chmod(wrapper.c_str(), 0755));
    for (const char *mask : {"", "--no-mask "}) {
        SCOPED_TRACE(mask);
        std::string script = "printf 'wpa_passphrase=CorrectHorse42\\n' >/var/run/hostapd-phy0.conf && chmod 600 "
                             "/var/run/hostapd-phy0.conf && exec env PATH=" +
                             tools.dir + " sh " + CAPTURE_SH + " " + mask + "wan26";
        Result r = runCommand(scenarioPath("changes-pptp"), {"sh", "-c", script});
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_EQ(std::string::npos, r.out.find("CorrectHorse")) << r.out;
        EXPECT_THAT(r.out, HasSubstr("[changes network_sync ")) << r.out;
    }
    // a saved changes file of another user's (the threat model lets any
    // user own /tmp/.uci): refused in one line
    if (geteuid() == 0) {
        Result r = runCommand(scenarioPath("changes-pptp"), {"sh", "-c",
                                                             "chown 65534 /tmp/.uci/network_sync && exec env PATH=" +
                                                                 tools.dir + " sh " + CAPTURE_SH + " wan26"});
        EXPECT_TRUE(
            refused(r, "capture: /tmp/.uci/network_sync is not the file of user 0, who runs the capture, but of user "
                       "65534; nothing captured\n"));
    }
}

// Every program the capture runs, and the folder of saved changes it reads,
// is root's (or the capturing user's) and writable by no one else, in
// folders likewise: a folder others may write only with the sticky bit. A
// program or folder another user could have put there is refused in one
// line naming it, before anything is run.
TEST(Captured, TheCaptureRunsOnlyProgramsNoOtherUserCouldPlace) {
    if (hostToolsOnly())
        GTEST_SKIP() << "runs this build's native probe and bus command";
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to give files to another user";
    RouterTools tools({"uci"});
    const std::string uci = std::string(UBUS_CMD_DIR) + "/uci", sw = STATUSWORD_BIN, cap = CAPTURE_SH;
    const std::string linkUci = "ln -s " + uci + " " + tools.dir + "/uci";
    struct Case {
        std::string before, capture, args, err; // err "": captured
    } cases[] = {
        {"mkdir -m 0777 /tmp/w && cp " + cap + " " + sw + " /tmp/w/", "/tmp/w/capture", "wan26",
         "statusword: /tmp/w is writable by others than its owner (mode drwxrwxrwx)"},
        {"mkdir /tmp/o && cp " + cap + " " + sw + " /tmp/o/ && chown 65534 /tmp/o/statusword", "/tmp/o/capture",
         "wan26", "statusword: /tmp/o/statusword belongs to user 65534, neither root nor user 0"},
        {"cp " + std::string(WANPROBE_BIN) + " /tmp/p && chmod 0775 /tmp/p", cap, "--probe /tmp/p wan26",
         "/tmp/p: /tmp/p is writable by others than its owner (mode -rwxrwxr-x)"},
        {"mkdir -m 0777 /tmp/u && cp " + uci + " /tmp/u/ && ln -s /tmp/u/uci " + tools.dir + "/uci", cap, "wan26",
         "uci: /tmp/u is writable by others than its owner (mode drwxrwxrwx)"},
        // the private /tmp has the sticky bit, as a router's has
        {"cp " + cap + " " + sw + " /tmp/", "/tmp/capture", "wan26", ""},
        {"chmod 0755 /tmp/.uci", cap, "wan26",
         "/tmp/.uci is not a folder of root's or user 0's with mode 0700 (it is drwxr-xr-x, of user 0)"},
        {"chown 65534 /tmp/.uci", cap, "wan26",
         "/tmp/.uci is not a folder of root's or user 0's with mode 0700 (it is drwx------, of user 65534)"},
        {"mv /tmp/.uci /tmp/real && ln -s /tmp/real /tmp/.uci", cap, "wan26",
         "/tmp/.uci is a symbolic link, not the folder of saved changes"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.before);
        std::string script = "rm -f " + tools.dir + "/uci && " + (c.err.find("uci:") == 0 ? "" : linkUci + " && ") +
                             c.before + " && exec env PATH=" + tools.dir + " sh " + c.capture + " " + c.args;
        Result r = runCommand(scenarioPath("changes-pptp"), {"sh", "-c", script});
        if (c.err.empty()) {
            EXPECT_EQ(0, r.status) << r.err;
            EXPECT_THAT(r.out, HasSubstr("# the driver's own answer, read by statusword")) << r.out;
            continue;
        }
        EXPECT_EQ(1, r.status);
        EXPECT_EQ("", r.out);
        EXPECT_EQ(0u, r.err.find("capture: " + c.err)) << r.err;
        EXPECT_EQ(r.err.size() - 1, r.err.find('\n')) << r.err;
    }
}

// The saved changes are read after the probe has run: a change root makes
// as the probe starts is in the report, which replays as the probe answered.
TEST(Captured, TheSavedChangesAreReadAfterTheProbeRan) {
    if (hostToolsOnly())
        GTEST_SKIP() << "runs this build's native probe and bus command";
    RouterTools tools;
    // the WAN type decides the object, and the object the bit: dhcp asks the
    // internet object (dslite: bit 26, clear), pptp the wan object (bit 22, set)
    TextFile sc("expect wan22 false\n[config]\nconfig wan 'wan'\n\toption wan_type 'dhcp'\n[object "
                "network.interface.internet]\nreply {\"proto\": \"dslite\"}\n[object network.interface.wan]\n"
                "reply {\"proto\": \"pptp\"}\n[driver]\nwan22 0x00400000\n");
    const std::string wrapper = "printf '#!/bin/sh\\nprintf \"network_sync.wan.wan_type=pptp\\\\n\" "
                                ">/tmp/.uci/network_sync\\nexec %s \"$@\"\\n' '" +
                                std::string(WANPROBE_BIN) + "' >/tmp/probe && chmod 0755 /tmp/probe";
    Result cap = runCommand(
        sc.path,
        {"sh", "-c", wrapper + " && exec env PATH=" + tools.dir + " sh " + CAPTURE_SH + " --probe /tmp/probe wan22"});
    ASSERT_EQ(0, cap.status) << cap.err;
    EXPECT_THAT(cap.out, HasSubstr("expect wan22 true\n"));
    EXPECT_THAT(cap.out, HasSubstr("[changes network_sync 31]\nnetwork_sync.wan.wan_type=pptp\n"));
    TextFile report(cap.out);
    Result again = replay(report.path, "wan22");
    EXPECT_EQ(0, again.status) << again.err << cap.out;
}

// The check's package name, which another user would plant saved changes
// under, is on no command line (every user reads /proc/PID/cmdline): each
// program the capture runs is behind a wrapper that records its arguments.
TEST(Captured, TheChecksPackageNameIsOnNoCommandLine) {
    if (hostToolsOnly())
        GTEST_SKIP() << "runs this build's native probe and bus command";
    RouterTools tools;
    const std::string real = tools.dir + "/real";
    ASSERT_EQ(0, mkdir(real.c_str(), 0755));
    int wrapped = 0;
    for (const char *tool : {"uci", "ubus", "awk", "sed", "tr", "cat", "cp", "head", "grep", "mkdir", "rm", "ls", "wc",
                             "tail", "od", "readlink", "dirname"}) {
        const std::string at = tools.dir + "/" + tool, moved = real + "/" + tool;
        ASSERT_EQ(0, rename(at.c_str(), moved.c_str())) << tool;
        std::ofstream(at) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >>/tmp/argv.log\nexec '" << moved << "' \"$@\"\n";
        ASSERT_EQ(0, chmod(at.c_str(), 0755));
        wrapped++;
    }
    Result r = runCommand(scenarioPath("changes-pptp"),
                          {"sh", "-c",
                           "env PATH=" + tools.dir + " sh " + CAPTURE_SH +
                               " wan26 >/tmp/out && grep -c '^\\[changes' /tmp/out && cat /tmp/argv.log"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(0u, r.out.find("1\n")) << r.out;
    EXPECT_THAT(r.out, HasSubstr(" batch")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("wanprobe_check")) << r.out;
    EXPECT_EQ(17, wrapped);
}

// Before it writes a masked scenario, the capture reads the original and
// the masked copy with the router's own uci: a masked copy it reads
// otherwise is refused in one line, and nothing is written. Both are read
// under a package name of their own, so that the original's saved changes
// in /tmp/.uci, which the library reads whatever -P names, are not read
// into the copies a second time.
TEST(Captured, TheRoutersUciChecksTheMaskedCopy) {
    if (hostToolsOnly())
        GTEST_SKIP() << "runs this build's native probe and bus command";
    // a uci that reads the masked copy's WAN type otherwise, as a masking
    // that missed a quirk of the library's would make it
    RouterTools tools({"uci"});
    const std::string uci = std::string(UBUS_CMD_DIR) + "/uci";
    std::ofstream(tools.dir + "/uci") << "#!/bin/sh\ncase \"$*\" in *check-masked*) '" << uci
                                      << "' \"$@\" | sed \"s/='pptp'/='other'/\"; exit ;; esac\nexec '" << uci
                                      << "' \"$@\"\n";
    ASSERT_EQ(0, chmod((tools.dir + "/uci").c_str(), 0755));
    TextFile split("[config]\nconfig wan 'wan'\n\toption wan_type 'pp''tp'\n" + std::string(kReply));
    Result cap = tools.capture(split.path, {"wan26"});
    EXPECT_TRUE(refused(
        cap, "capture: the router's uci reads the masked copy otherwise than the original (WAN type 'other', not "
             "WAN type 'pptp'); nothing captured (--no-mask keeps every value)\n"));
    EXPECT_EQ(0, tools.capture(split.path, {"--no-mask", "wan26"}).status);
    // the masking itself reads a word split by quotes as the library does
    RouterTools plain;
    cap = plain.capture(split.path, {"wan26"});
    EXPECT_EQ(0, cap.status) << cap.err;
    EXPECT_THAT(cap.out, HasSubstr("\toption wan_type \"pptp\"\n")) << cap.out;
    // a list added to by the saved changes: read twice, it would hold the value twice
    TextFile listed("[config]\nconfig wan 'wan'\n\toption username 'Joe'\n[changes]\n"
                    "|network_sync.wan.wan_type=pptp\n" +
                    std::string(kReply));
    cap = plain.capture(listed.path, {"wan26"});
    EXPECT_EQ(0, cap.status) << cap.err;
    Result twice = runCommand(listed.path, {"sh", "-c",
                                            "mkdir /tmp/c /tmp/p && cp /etc/config/network_sync /tmp/c/ && cp "
                                            "/tmp/.uci/network_sync /tmp/p/ && exec '" +
                                                uci + "' -c /tmp/c -P /tmp/p get network_sync.wan.wan_type"});
    // the router's uci reads /tmp/.uci besides -P
    EXPECT_EQ("pptp pptp\n", twice.out) << twice.err;
}

// The package database is the router's file, read as the capture reads
// any: what is not in the two version forms, not installed, past 16
// packages or listed twice is left out with a comment saying so; a
// database another user could write, or a link, is not read. The capture
// stays a scenario the reader takes.
TEST(Captured, ThePackageDatabaseIsReadDefensively) {
    if (hostToolsOnly())
        GTEST_SKIP() << "runs this build's native probe and bus command";
    ASSERT_EQ(0, access(BUSYBOX, X_OK)) << "busybox is needed (Debian: busybox)";
    RouterTools tools;
    const std::string db = "/usr/lib/opkg/status", apk = "/lib/apk/db/installed";
    std::string many;
    for (int i = 0; i < 20; i++)
        many += "Package: libubox" + std::to_string(20170000 + i) + "\nVersion: 2017-11-06-729f47fd-1\n\n";
    struct Case {
        std::string before, kept, comment;
    } cases[] = {
        {"printf 'Package: uci\\nVersion: 2017-12-22-25fd142c-1\\nStatus: install ok installed\\n\\n' >" + db, "uci",
         "# packages: no package of ubusd in " + db},
        {"printf 'Package: uci\\nVersion: 1.0\\x01\\nStatus: install ok installed\\n' >" + db, "",
         "# packages: uci's version is in neither known form; left out"},
        {"printf 'Package: uci\\nVersion: 2017-12-22-25fd142c-1\\nStatus: deinstall ok not-installed\\n' >" + db, "",
         "# packages: no package of uci in " + db},
        {"printf 'Package: uci\\nVersion: 2017-12-22-25fd142c-1\\n\\nPackage: uci\\nVersion: 2019-11-14-8dd50da2-1\\n' "
         ">" +
             db,
         "uci 2017-12-22-25fd142c-1", "# packages: uci is listed twice in " + db + "; the first kept"},
        {"printf '" + many + "' >" + db, "libubox20170015 ",
         "# packages: more than 16 of them; libubox20170016 left out"},
        {"chmod 666 " + db, "",
         "# packages: " + db + " is writable by others than its owner (mode -rw-rw-rw-); not read"},
        {"mv " + db + " /usr/lib/opkg/real && ln -s real " + db, "",
         "# packages: " + db + " is not a regular file; not read"},
        {"rm " + db, "", "# packages: no package database (" + db + ", " + apk + ")"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.before);
        std::string script = c.before + " && exec env PATH=" + tools.dir + " sh " + CAPTURE_SH + " wan26";
        Result r = runCommand(scenarioPath("pptp"), {"sh", "-c", script});
        ASSERT_EQ(0, r.status) << r.err;
        EXPECT_THAT(r.out, HasSubstr("\n" + c.comment + "\n")) << r.out;
        if (!c.kept.empty()) {
            EXPECT_THAT(r.out, HasSubstr("\n[packages]\n")) << r.out;
            EXPECT_THAT(r.out, HasSubstr("\n" + c.kept)) << r.out;
        }
        TextFile file(r.out, "e2e-captured.XXXXXX");
        sim::Scenario sc;
        std::string err;
        EXPECT_TRUE(sim::loadScenario(file.path, sc, err)) << err << "\n" << r.out;
        EXPECT_LE(sc.packages.size(), sim::kMaxPackages);
    }
}

// The capture's rule for a package (a name of the six, a version of one of
// the two forms) must stay the scenario reader's, which it runs apart from
// on the router: on generated databases, opkg's and apk's, the capture
// keeps exactly the lines the reader's rule takes, in their order.
TEST(Captured, TheCaptureKeepsThePackagesTheReaderTakes) {
    if (hostToolsOnly())
        GTEST_SKIP() << "runs this build's native probe and bus command";
    ASSERT_EQ(0, access(BUSYBOX, X_OK)) << "busybox is needed (Debian: busybox)";
    RouterTools tools;
    const std::vector<std::string> names = {"libubox", "libubus", "libuci", "ubusd",
                                            "uci",     "netifd",  "ubox",   "libubox-lua"};
    const std::string alphabet = "0123456789abcdefA.-~r";
    std::mt19937 rng(20270104);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    int kept = 0, left = 0;
    for (int round = 0; round < 12; round++) {
        const bool apk = round % 2;
        const sim::PackageDb kind = apk ? sim::PackageDb::APK : sim::PackageDb::OPKG;
        std::vector<sim::Package> db;
        std::string want;
        std::set<std::string> seen;
        while (seen.size() < sim::kMaxPackages) {
            std::string n = names[pick(names.size())];
            for (size_t k = pick(11); n.compare(0, 3, "lib") == 0 && k > 0; k--)
                n += static_cast<char>('0' + pick(10));
            if (!seen.insert(n).second)
                continue;
            std::string v = pick(2) ? "2019-06-16-4df34a4d-" : "2024.03.29~eb9bcb64-r";
            for (size_t k = 1 + pick(11); k > 0; k--)
                v += static_cast<char>('0' + pick(10));
            if (pick(2))
                v[pick(v.size())] = alphabet[pick(alphabet.size())];
            db.push_back({n, v});
            std::string date, commit;
            bool read = !sim::packageSource(n).empty() && sim::packageVersion(v, date, commit);
            if (read)
                want += n + " " + v + "\n";
            (read ? kept : left)++;
        }
        const std::string text = sim::packageDbText(kind, db);
        SCOPED_TRACE(text);
        TextFile file(text, "e2e-packages.XXXXXX");
        std::string script = "cat " + file.path + " >" + sim::packageDbPath(kind) + " && exec env PATH=" + tools.dir +
                             " sh " + CAPTURE_SH + " wan26";
        Result r = runCommand(scenarioPath(apk ? "l2tp" : "pptp"), {"sh", "-c", script});
        ASSERT_EQ(0, r.status) << r.err;
        std::string header = apk ? "\n[packages apk]\n" : "\n[packages]\n";
        size_t at = r.out.find(header);
        ASSERT_NE(std::string::npos, at) << r.out;
        EXPECT_EQ(want, r.out.substr(at + header.size())) << r.out;
    }
    // both kinds, several of each
    EXPECT_GT(kept, 40);
    EXPECT_GT(left, 40);
}

} // namespace
} // namespace e2e
