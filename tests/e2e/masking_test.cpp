// SPDX-License-Identifier: ISC
// What a router prints for a capture is untrusted, and may hold its secrets:
// the masking keeps none of them in the clear, in any form the library
// reads, and the capture still replays as the router answered.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "harness.h"

using testing::HasSubstr;

namespace e2e {
namespace {

// The masking never keeps a secret in the clear: a configuration with a NUL
// byte, which it cannot follow, is refused unless --no-mask; a quoted value
// over several lines is masked whole, its line ends kept, in the file and
// in the changes; so are comments, and the capture still replays.
TEST(Untrusted, MaskingCannotBeBypassed) {
    if (hostToolsOnly())
        GTEST_SKIP() << "runs this build's native probe and bus command";
    std::string config =
        "config wan 'wan'\n\toption wan_type 'dhcp'\n\toption password 'S3cret'" + std::string(1, '\0') + "\n";
    TextFile nul("[config network_sync " + std::to_string(config.size()) + "]\n" + config + "\n" + kReply);
    RouterTools tools;
    Result cap = tools.capture(nul.path, {"wan26"});
    EXPECT_TRUE(refused(
        cap, "capture: NUL bytes in /etc/config/network_sync, which the masking cannot follow; nothing captured "
             "(--no-mask keeps every value)\n"));
    cap = tools.capture(nul.path, {"--no-mask", "wan26"});
    EXPECT_EQ(0, cap.status) << cap.err;
    EXPECT_THAT(cap.out, HasSubstr(config)) << cap.out;

    TextFile lines(
        "[config]\nconfig wan 'wan'\n\toption wan_type 'dhcp'\n\toption password 'S3cret\nLine42 Topsecret'\n"
        "[changes]\nnetwork_sync.wan.pin='Pa55\nWordy'\n" +
        std::string(kReply));
    cap = tools.capture(lines.path, {"wan26"});
    ASSERT_EQ(0, cap.status) << cap.err;
    for (const char *secret : {"S3cret", "Line42", "Topsecret", "Pa55", "Wordy"})
        EXPECT_EQ(std::string::npos, cap.out.find(secret)) << secret << " in\n" << cap.out;
    // a value over lines keeps its line ends, and nothing else
    EXPECT_THAT(cap.out, HasSubstr("\toption x1 \"x2\n\"\n")) << cap.out;
    EXPECT_THAT(cap.out, HasSubstr("network_sync.wan.x3=\"x4\n\"\n")) << cap.out;
    TextFile captured(cap.out);
    Result r = replay(captured.path, "wan26");
    EXPECT_EQ(0, r.status) << r.err << "\n" << cap.out;

    // comments, whole-line or after a statement: masked whole
    const std::string commented = "# secret for the ISP line: hunter2\nconfig wan 'wan'\n\t#option password "
                                  "'OldPass-77'\n\toption username 'joe' # pin 4711\n\toption wan_type 'dhcp'\n";
    TextFile comments("[config network_sync " + std::to_string(commented.size()) + "]\n" + commented + "\n" + kReply);
    cap = tools.capture(comments.path, {"wan26"});
    ASSERT_EQ(0, cap.status) << cap.err;
    for (const char *secret : {"hunter2", "OldPass", "4711", "joe"})
        EXPECT_EQ(std::string::npos, cap.out.find(secret)) << secret << " in\n" << cap.out;
    EXPECT_THAT(cap.out, HasSubstr("#x1\nconfig wan \"wan\"\n\t#x2\n\toption x3 \"x4\" #x5\n")) << cap.out;
    TextFile again(cap.out);
    r = replay(again.path, "wan26");
    EXPECT_EQ(0, r.status) << r.err << "\n" << cap.out;
    EXPECT_EQ("true\n", r.out);
}

// A value left open, and the library's ';' ending a word read in place:
// under dash and busybox's shell, no secret stays, and the replay gives the
// router's answer (the library refuses the first file).
TEST(Untrusted, TheLibrarysQuirksKeepNoSecret) {
    if (hostToolsOnly())
        GTEST_SKIP() << "runs this build's native probe and bus command";
    RouterTools tools;
    const struct {
        std::string config, answer;
    } quirks[] = {
        {"config wan 'wan'\n\toption wan_type 'pptp\n\toption password 'S3cret-42'\n# old: OldPass-41\n", "error"},
        {"config wan 'wan'\n\toption wan_type pptp;\"\n\toption username customer@isp\n\toption password S3cret-42\n",
         "true"},
    };
    for (const auto &q : quirks) {
        for (const std::string &shell : {std::string("sh"), std::string(DASH)}) {
            SCOPED_TRACE(shell + ": " + q.config);
            TextFile scn("[config network_sync " + std::to_string(q.config.size()) + "]\n" + q.config +
                         "\n[object network.interface.wan]\nreply {\"proto\": \"dslite\"}\n" + kReply);
            Result cap = tools.capture(scn.path, {"wan26"}, shell);
            ASSERT_EQ(0, cap.status) << cap.err;
            for (const char *secret : {"S3cret", "OldPass", "customer", "isp"})
                EXPECT_EQ(std::string::npos, cap.out.find(secret)) << secret << " in\n" << cap.out;
            EXPECT_THAT(cap.out, HasSubstr("expect wan26 " + q.answer)) << cap.out;
            TextFile replayed(cap.out);
            Result r = replay(replayed.path, "wan26");
            EXPECT_EQ(0, r.status) << r.err << "\n" << cap.out;
        }
    }
}

// Letters that are not ASCII, byte by byte, in values, saved changes,
// comments and replies, under dash and busybox's shell: the byte counts stay.
TEST(Untrusted, BytesOverAsciiGoWithTheirValue) {
    if (hostToolsOnly())
        GTEST_SKIP() << "runs this build's native probe and bus command";
    RouterTools tools;
    const std::string utf8 = "config wan 'wan'\n\toption password '\xd0\x9f\xd0\xb0\xe2\x82\xac-K'\n"
                             "\t# \xd1\x81\xd0\xb5\xd0\xba\xd1\x80\xd0\xb5\xd1\x82\n\toption wan_type 'dhcp'\n";
    const std::string utf8Changes = "network_sync.wan.password='\xd0\x9d\xd0\xbe\xd0\xb2'\n";
    TextFile wide("[config network_sync " + std::to_string(utf8.size()) + "]\n" + utf8 + "\n[changes network_sync " +
                  std::to_string(utf8Changes.size()) + "]\n" + utf8Changes +
                  "\n[object network.interface.internet]\nreply {\"proto\": \"dslite\", \"secret\": "
                  "\"\xd0\xbf\xe2\x82\xac\"}\n[driver]\nwan26 0x04000000\n");
    for (const std::string &shell : {std::string("sh"), std::string(DASH)}) {
        SCOPED_TRACE(shell);
        Result cap = tools.capture(wide.path, {"wan26"}, shell);
        ASSERT_EQ(0, cap.status) << cap.err;
        for (size_t i = 0; i < cap.out.size(); i++)
            EXPECT_LT(static_cast<unsigned char>(cap.out[i]), 0x80) << "a byte over 0x7F at " << i << " in\n"
                                                                    << cap.out;
        EXPECT_THAT(cap.out, HasSubstr("\toption x1 \"x2\"\n\t#x3\n")) << cap.out;
        TextFile wideAgain(cap.out);
        Result r = replay(wideAgain.path, "wan26");
        EXPECT_EQ(0, r.status) << r.err << "\n" << cap.out;
    }
}

// Long values cost the capture their length, not its square: values of
// 50 and 200 KB, one in the file and one in the saved changes, under
// busybox's shell and under dash. Four times the length costs about four
// times the CPU time (measured 0.5 and 1.8 s), where a square would cost
// sixteen (it took minutes).
TEST(Untrusted, ACaptureOfLongValuesTakesTheirLength) {
    if (hostToolsOnly())
        GTEST_SKIP() << "runs this build's native probe and bus command";
    RouterTools tools;
    for (const std::string &shell : {std::string("sh"), std::string(DASH)}) {
        SCOPED_TRACE(shell);
        double cost[2] = {0, 0};
        for (int big = 0; big < 2; big++) {
            std::string value;
            for (int i = 0; i < (big ? 200000 : 50000) / 8; i++)
                value += "Sec-r3t ";
            std::string config = "config wan 'wan'\n\toption wan_type 'dhcp'\n\toption password '" + value + "'\n",
                        changes = "network_sync.wan.key=\"" + value + "\"\n";
            TextFile scenario("[config network_sync " + std::to_string(config.size()) + "]\n" + config + "\n" +
                              "[changes network_sync " + std::to_string(changes.size()) + "]\n" + changes + "\n" +
                              kReply);
            // a hang guard only: well over ten times the 2 s measured alone
            Result cap = tools.capture(scenario.path, {"wan26"}, shell, {"--timeout", "300"});
            ASSERT_EQ(0, cap.status) << cap.err.substr(0, 300);
            EXPECT_EQ(std::string::npos, cap.out.find("Sec")) << cap.out.substr(0, 300);
            // the same value in both, the same number
            EXPECT_THAT(cap.out, HasSubstr("\toption x1 \"x2\"\n")) << cap.out.substr(0, 300);
            EXPECT_THAT(cap.out, HasSubstr("network_sync.wan.x3=\"x2\"\n")) << cap.out.substr(0, 300);
            cost[big] = cap.cpuSeconds;
        }
        EXPECT_LT(cost[1], 8 * cost[0] + 0.5)
            << "CPU seconds: " << cost[0] << " for 50 KB, " << cost[1] << " for 200 KB";
    }
}

// Masking under busybox's awk, as on a router, costs a file its length: a
// configuration of 250 KB and of 1 MB, in short lines or in one long line.
// Four times the length costs about four times the CPU time (measured 0.9
// and 3.5 s in short lines, 1.1 and 4.6 s in one), where a square would
// cost sixteen.
TEST(Untrusted, MaskingTakesTimeLinearInTheFilesLength) {
    if (hostToolsOnly())
        GTEST_SKIP() << "runs this build's native tools";
    RouterTools tools;
    for (bool oneLine : {false, true}) {
        SCOPED_TRACE(oneLine ? "one long line" : "short lines");
        double cost[2] = {0, 0};
        for (int big = 0; big < 2; big++) {
            const size_t size = big ? 1000000 : 250000;
            std::string text = "config wan 'wan'\n\toption wan_type 'pptp'\n";
            if (oneLine) {
                text += "\toption password '";
                while (text.size() < size)
                    text += "Sec-r3t ";
                text += "'\n";
            }
            for (int i = 0; !oneLine && text.size() < size; i++)
                text += "\toption opt" + std::to_string(i) + " 'Sec-r3t value " + std::to_string(i) + "'\n";
            TextFile file(text, "e2e-large.XXXXXX");
            // a hang guard only: well over ten times the measured time
            Result r =
                runCommand(scenarioPath("dslite"), {"env", "PATH=" + tools.dir, "sh", CAPTURE_SH, "--mask", file.path},
                           Out::Pipe, {"--no-preload", "--timeout", "300"});
            EXPECT_EQ(0, r.status) << r.err;
            std::string masked = readFile(file.path + ".masked");
            EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), std::count(masked.begin(), masked.end(), '\n'));
            EXPECT_EQ(std::string::npos, masked.find("Sec")) << masked.substr(0, 200);
            unlink((file.path + ".masked").c_str());
            cost[big] = r.cpuSeconds;
        }
        EXPECT_LT(cost[1], 8 * cost[0] + 0.5)
            << "CPU seconds: " << cost[0] << " for 250 KB, " << cost[1] << " for 1 MB";
    }
}

} // namespace
} // namespace e2e
