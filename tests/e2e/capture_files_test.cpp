// SPDX-License-Identifier: ISC
// What the capture reads on a router, and how: regular files and plain
// names only, each file once from one opening, and a masked copy checked
// by the router's own uci before anything is written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"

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

// Before it writes a masked scenario, the capture reads the original and
// the masked copy with the router's own uci: a masked copy it reads
// otherwise is refused in one line, and nothing is written. Both are read
// under a package name of their own, so that the original's saved changes
// in /tmp/.uci, which the library reads whatever -P names, are not read
// into the copies a second time.
TEST(Captured, TheRoutersUciChecksTheMaskedCopy) {
    if (hostToolsOnly())
        GTEST_SKIP() << "runs this build's native probe and bus command";
    RouterTools tools;
    TextFile split("[config]\nconfig wan 'wan'\n\toption wan_type 'pp''tp'\n" + std::string(kReply));
    Result cap = tools.capture(split.path, {"wan26"});
    EXPECT_TRUE(refused(
        cap, "capture: the router's uci reads the masked copy otherwise than the original (WAN type 'xxxx', not "
             "WAN type 'pptp'); nothing captured (--no-mask keeps every value)\n"));
    EXPECT_EQ(0, tools.capture(split.path, {"--no-mask", "wan26"}).status);
    // a list added to by the saved changes: read twice, it would hold the value twice
    TextFile listed("[config]\nconfig wan 'wan'\n\toption username 'Joe'\n[changes]\n"
                    "|network_sync.wan.wan_type=pptp\n" +
                    std::string(kReply));
    cap = tools.capture(listed.path, {"wan26"});
    EXPECT_EQ(0, cap.status) << cap.err;
    const std::string uci = std::string(UBUS_CMD_DIR) + "/uci";
    Result twice = runCommand(listed.path, {"sh", "-c",
                                            "mkdir /tmp/c /tmp/p && cp /etc/config/network_sync /tmp/c/ && cp "
                                            "/tmp/.uci/network_sync /tmp/p/ && exec '" +
                                                uci + "' -c /tmp/c -P /tmp/p get network_sync.wan.wan_type"});
    // the router's uci reads /tmp/.uci besides -P
    EXPECT_EQ("pptp pptp\n", twice.out) << twice.err;
}

} // namespace
} // namespace e2e
