// SPDX-License-Identifier: ISC
// A scenario is untrusted input, and so is what a router prints for a
// capture: nothing in either writes outside the private router, forges a
// line, exhausts the machine or reaches the terminal raw.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"
#include "printable.h"
#include "scenario.h"

namespace e2e {
namespace {

// A folder of the test's own on the machine's disk, outside every folder the
// runner makes private: what a hostile name would reach.
struct OwnFolder {
    std::string path;
    OwnFolder() {
        char cwd[4096], tmpl[] = "e2e-outside.XXXXXX"; // in the build folder
        if (getcwd(cwd, sizeof cwd) != nullptr && mkdtemp(tmpl) != nullptr)
            path = std::string(cwd) + "/" + tmpl;
    }
    ~OwnFolder() { EXPECT_EQ(0, std::system(("rm -rf '" + path + "'").c_str())); }
    std::vector<std::string> entries() const {
        std::vector<std::string> v;
        if (DIR *d = opendir(path.c_str())) {
            // cppcheck-suppress readdirCalled
            while (dirent *e = readdir(d))
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                    v.push_back(e->d_name);
            closedir(d);
        }
        return v;
    }
};

struct TextFile {
    std::string path;
    explicit TextFile(const std::string &text, const char *name = "e2e-hostile.XXXXXX") {
        std::vector<char> tmpl(name, name + std::strlen(name) + 1);
        close(mkstemp(tmpl.data()));
        path = tmpl.data();
        std::ofstream(path, std::ios::binary) << text;
    }
    ~TextFile() { unlink(path.c_str()); }
};

const char kReply[] =
    "[object network.interface.internet]\nreply {\"proto\": \"dslite\"}\n[driver]\nwan26 0x04000000\n";

// Each name that would leave its folder, or is no plain package name, is
// refused with the file and the line before anything is written or run.
TEST(Untrusted, ANameThatIsNoPlainPackageNameIsRefusedWithItsLine) {
    OwnFolder own;
    ASSERT_FALSE(own.path.empty());
    const std::string up = "../../.." + own.path; // from /etc/config, /tmp/.uci and below
    const std::string names[] = {"..",
                                 ".",
                                 "a/b",
                                 own.path + "/abs",
                                 std::string(65, 'n'),
                                 "ctl\x01x",
                                 up + "/x",
                                 "../" + up + "/y",
                                 up + "/z",
                                 "network.sync"};
    const char *const sections[] = {"config", "changes", "config-dir"};
    for (const std::string &name : names) {
        for (const char *section : sections) {
            SCOPED_TRACE(std::string(section) + " " + name);
            TextFile scn("title: hostile\n\n[" + std::string(section) + " " + name + "]\nconfig wan 'wan'\n" + kReply);
            const std::string ran = own.path + "/ran";
            Result r = runCommand(scn.path, {"sh", "-c", "touch '" + ran + "'"}, Out::Pipe, {"--no-preload"});
            EXPECT_EQ(125, r.status);
            EXPECT_EQ("run: " + scn.path + ":3: [" + section + " " + sim::printable(name) +
                          "]: a package name is 1 to 64 letters, digits, '_' or '-'\n",
                      r.err);
            EXPECT_TRUE(own.entries().empty()) << own.entries()[0];
        }
    }
    // 64 bytes is a name, and the same file twice is refused
    TextFile longest("[config " + std::string(64, 'n') + "]\nx\n[changes " + std::string(64, 'n') + "]\nx\n" + kReply);
    EXPECT_EQ(0, runCommand(longest.path, {"true"}, Out::Pipe, {"--no-preload"}).status);
    TextFile twice("[config]\nconfig wan 'wan'\n[config-dir network_sync]\n" + std::string(kReply));
    Result r = runCommand(twice.path, {"true"}, Out::Pipe, {"--no-preload"});
    EXPECT_EQ(125, r.status);
    EXPECT_EQ("run: " + twice.path + ":3: /etc/config/network_sync is given twice\n", r.err);
}

// A byte count is held to what follows in the file, before anything is
// taken: no memory for a count the file cannot hold, no signal.
TEST(Untrusted, AByteCountLargerThanTheFileIsRefusedWithoutMemory) {
    const char *const counts[] = {"4000000000", "18446744073709551615", "100000000000", "99999999999999999999999999999",
                                  "12"};
    for (const char *count : counts) {
        SCOPED_TRACE(count);
        TextFile scn(std::string("[config x ") + count + "]\nshort\n");
        Result r = runCommand(scn.path, {"true"}, Out::Pipe, {"--no-preload"});
        EXPECT_EQ(125, r.status);
        EXPECT_EQ("run: " + scn.path + ":1: fewer than " + count + " bytes follow\n", r.err);
        EXPECT_LT(r.maxRssKib, 64 * 1024) << "KiB at its peak";
    }
}

// A file over the limit is refused with its size, a file under it read in
// time linear in its size: blank lines inside a reply block cost each line
// once (61 s for these 400 KB when each line read the block again, well
// under a second now, a few under the sanitizers).
TEST(Untrusted, AScenarioIsReadWithinBoundsOfSizeAndTime) {
    TextFile big(std::string(sim::kMaxScenarioBytes + 1, '#'));
    Result r = runCommand(big.path, {"true"}, Out::Pipe, {"--no-preload"});
    EXPECT_EQ(125, r.status);
    EXPECT_EQ("run: scenario " + big.path + " is " + std::to_string(sim::kMaxScenarioBytes + 1) +
                  " bytes, more than the " + std::to_string(sim::kMaxScenarioBytes) + " bytes a scenario may have\n",
              r.err);
    TextFile blank("[config]\nconfig wan 'wan'\n[object network.interface.internet]\nreply {\n" +
                   std::string(400000, '\n') + "\"proto\": \"dslite\"}\n[driver]\nwan26 0x04000000\n");
    r = runProbe(blank.path, {"wan26"}, Out::Pipe, {"--timeout", "30"});
    EXPECT_EQ("true\n", r.out);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_LT(r.seconds, 15.0);
}

// Control bytes from a scenario reach neither the terminal nor the trace
// raw, and a value cannot add an event to the trace.
TEST(Untrusted, ControlBytesAreShownEscapedAndForgeNoEvent) {
    if (!env("WANPROBE_E2E_WRAPPER").empty())
        GTEST_SKIP() << "a wrapper's own lines would be in the command's standard error";
    TextFile header("[config \x1b[31mred]\n");
    Result r = runCommand(header.path, {"true"}, Out::Pipe, {"--no-preload"});
    EXPECT_EQ(125, r.status);
    EXPECT_EQ("run: " + header.path +
                  ":1: [config \\x1b[31mred]: a package name is 1 to 64 letters, digits, '_' or '-'\n",
              r.err);
    TextFile forged("title: \x1b]0;title\x07 \x9b\n[config]\nconfig wan 'wan'\n"
                    "[object network.interface.internet]\n"
                    "reply {\"proto\": \"x\\n   0.000 ms  run: command ended, exit status 0\"}\n"
                    "[driver]\nwan22 0x00400000\n");
    r = runProbe(forged.path, {"wan22"}, Out::Pipe, {"--trace"});
    EXPECT_EQ("true\n", r.out);
    EXPECT_EQ(std::string::npos, r.err.find('\x1b')) << r.err;
    EXPECT_EQ(std::string::npos, r.err.find('\x07')) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("\\x1b]0;title\\x07 \x9b")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("(proto \"x\\x0a   0.000 ms  run: command ended, exit status 0\")"))
        << r.err;
    // one line an event: the value stays inside the line of its reply
    std::istringstream lines(r.err);
    std::string line;
    int ended = 0;
    while (std::getline(lines, line)) {
        size_t at = line.find(" ms  run: command ended");
        ended += at != std::string::npos && line.find_first_not_of(" 0123456789.") == at + 1;
    }
    EXPECT_EQ(1, ended) << r.err;
}

// --report and --trace=FILE never write through a link, are written whole
// at the end with mode 0600, and a run that stops early leaves them alone.
TEST(Untrusted, AReportOrTracePathThatIsALinkIsRefused) {
    OwnFolder own;
    const std::string target = own.path + "/target", link = own.path + "/link", report = own.path + "/report";
    std::ofstream(target) << "kept\n";
    ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
    for (const std::string &option : {std::string("--report"), std::string("--trace=")}) {
        SCOPED_TRACE(option);
        std::vector<std::string> args = {"--no-preload"};
        if (option == "--report")
            args.insert(args.end(), {option, link});
        else
            args.push_back(option + link);
        Result r = runCommand(scenarioPath("dslite"), {"true"}, Out::Pipe, args);
        EXPECT_EQ(125, r.status);
        EXPECT_EQ("run: refused: " + link + " is a symbolic link\n", r.err);
        EXPECT_EQ("kept\n", readFile(target));
    }
    std::ofstream(report) << "an earlier report\n";
    Result r = runCommand(scenarioPath("dslite"), {"true"}, Out::Pipe, {"--report", report, "--signal", "BAD@1"});
    EXPECT_EQ(125, r.status);
    EXPECT_EQ("an earlier report\n", readFile(report));
    r = runCommand(scenarioPath("dslite"), {"true"}, Out::Pipe, {"--no-preload", "--report", report});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(0u, readFile(report).find("bus_connections 0\n")) << readFile(report);
    struct stat st;
    ASSERT_EQ(0, stat(report.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    std::vector<std::string> left = own.entries();
    EXPECT_EQ(3u, left.size()) << "no temporary file stays";
}

// A link in the machine's /tmp keeps its owner in the private one, so that
// the kernel's rule on links in shared folders still stops root there.
TEST(Untrusted, ALinkInThePrivateTmpKeepsItsOwner) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to give a link to another user";
    // cppcheck-suppress getpwnamCalled
    const passwd *nobody = getpwnam("nobody");
    ASSERT_NE(nullptr, nobody);
    char name[] = "/tmp/wanprobe-e2e-link.XXXXXX";
    close(mkstemp(name));
    unlink(name);
    ASSERT_EQ(0, symlink("/nonexistent/target", name));
    ASSERT_EQ(0, lchown(name, nobody->pw_uid, nobody->pw_gid));
    Result r = runCommand(scenarioPath("dslite"), {"stat", "-c", "%u", name}, Out::Pipe, {"--no-preload"});
    unlink(name);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(std::to_string(nobody->pw_uid) + "\n", r.out);
}

// What the router prints cannot begin a line of the capture: a WAN type and
// a protocol holding what echo would turn into lines, under dash as under
// busybox's shell, stay inside their comment lines.
TEST(Untrusted, ARoutersValuesCannotForgeTheCapture) {
    if (hostToolsOnly())
        GTEST_SKIP() << "runs this build's native probe and bus command";
    OwnFolder own;
    const std::string escape = "\\n[config\\0040../../../.." + own.path + "/a]\\nconfig x\\n";
    TextFile scn("[config]\nconfig wan 'wan'\n\toption wan_type 'x" + escape +
                 "'\n[object network.interface.internet]\nreply {\"proto\": \"dslite\\n[config ../../../.." + own.path +
                 "/b]\\\\n\\u001b[2J\"}\n[driver]\nwan26 0x04000000\n");
    RouterTools tools;
    for (const std::string &shell : {std::string(DASH), std::string("sh")}) {
        SCOPED_TRACE(shell);
        Result cap = tools.capture(scn.path, {"--no-mask", "wan26"}, shell);
        ASSERT_EQ(0, cap.status) << cap.err;
        std::istringstream lines(cap.out);
        std::string line;
        int headers = 0;
        while (std::getline(lines, line)) {
            EXPECT_EQ(std::string::npos, line.find('\x1b')) << line;
            headers += line.compare(0, 1, "[") == 0;
            if (line.compare(0, 7, "[config") == 0) {
                EXPECT_EQ(0u, line.find("[config network_sync ")) << line;
            }
        }
        EXPECT_EQ(3, headers) << cap.out; // config, object, driver
        TextFile captured(cap.out);
        Result r = replay(captured.path, "wan26");
        EXPECT_EQ(0, r.status) << r.err << "\n" << cap.out;
        EXPECT_TRUE(own.entries().empty());
    }
}

// The masking never keeps a secret in the clear: a configuration with a NUL
// byte, which it cannot follow, is refused unless --no-mask; a quoted value
// over several lines is masked on each, in the file and in the changes.
TEST(Untrusted, MaskingCannotBeBypassed) {
    if (hostToolsOnly())
        GTEST_SKIP() << "runs this build's native probe and bus command";
    std::string config =
        "config wan 'wan'\n\toption wan_type 'dhcp'\n\toption password 'S3cret'" + std::string(1, '\0') + "\n";
    TextFile nul("[config network_sync " + std::to_string(config.size()) + "]\n" + config + "\n" + kReply);
    RouterTools tools;
    Result cap = tools.capture(nul.path, {"wan26"});
    EXPECT_EQ(1, cap.status);
    EXPECT_EQ("", cap.out);
    EXPECT_EQ("capture: NUL bytes in /etc/config/network_sync, which the masking cannot follow; nothing captured "
              "(--no-mask keeps every value)\n",
              cap.err);
    cap = tools.capture(nul.path, {"--no-mask", "wan26"});
    EXPECT_EQ(0, cap.status) << cap.err;
    EXPECT_NE(std::string::npos, cap.out.find(config)) << cap.out;

    TextFile lines(
        "[config]\nconfig wan 'wan'\n\toption wan_type 'dhcp'\n\toption password 'S3cret\nLine42 Topsecret'\n"
        "[changes]\nnetwork_sync.wan.pin='Pa55\nWordy'\n" +
        std::string(kReply));
    cap = tools.capture(lines.path, {"wan26"});
    ASSERT_EQ(0, cap.status) << cap.err;
    for (const char *secret : {"S3cret", "Line42", "Topsecret", "Pa55", "Wordy"})
        EXPECT_EQ(std::string::npos, cap.out.find(secret)) << secret << " in\n" << cap.out;
    EXPECT_NE(std::string::npos, cap.out.find("'X0xxxx\nXxxx00 Xxxxxxxxx'")) << cap.out;
    EXPECT_NE(std::string::npos, cap.out.find("network_sync.wan.pin='Xx00\nXxxxx'")) << cap.out;
    TextFile captured(cap.out);
    Result r = replay(captured.path, "wan26");
    EXPECT_EQ(0, r.status) << r.err << "\n" << cap.out;
}

} // namespace
} // namespace e2e

namespace e2e {
namespace {

// Long values cost the capture their length, not its square: two of 200 KB,
// one in the file and one in the saved changes, under busybox's shell and
// under dash, in far less than the runner's 30 s (a square took minutes).
TEST(Untrusted, ACaptureOfLongValuesTakesTheirLength) {
    if (hostToolsOnly())
        GTEST_SKIP() << "runs this build's native probe and bus command";
    std::string value;
    for (int i = 0; i < 200000 / 8; i++)
        value += "Sec-r3t ";
    std::string config = "config wan 'wan'\n\toption wan_type 'dhcp'\n\toption password '" + value + "'\n",
                changes = "network_sync.wan.key=\"" + value + "\"\n";
    TextFile scenario("[config network_sync " + std::to_string(config.size()) + "]\n" + config + "\n" +
                      "[changes network_sync " + std::to_string(changes.size()) + "]\n" + changes + "\n" + kReply);
    RouterTools tools;
    for (const std::string &shell : {std::string("sh"), std::string(DASH)}) {
        SCOPED_TRACE(shell);
        Result cap = tools.capture(scenario.path, {"wan26"}, shell);
        ASSERT_EQ(0, cap.status) << cap.err.substr(0, 300);
        EXPECT_LT(cap.seconds, 15.0);
        EXPECT_EQ(std::string::npos, cap.out.find("Sec")) << cap.out.substr(0, 300);
        EXPECT_NE(std::string::npos, cap.out.find("Xxx-x0x Xxx-x0x")) << cap.out.substr(0, 300);
    }
}

} // namespace
} // namespace e2e
