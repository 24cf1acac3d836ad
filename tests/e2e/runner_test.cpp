// SPDX-License-Identifier: ISC
// What the runner says when the fault is not in the probe's answer: a
// command that cannot start, a scenario with CR LF line ends, a counted
// section that holds more than its count.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"

using testing::HasSubstr;
using testing::Not;

namespace e2e {
namespace {

// The first bytes of an ELF program for big-endian 32-bit MIPS: enough for
// the kernel to refuse it on this machine.
std::string mipsHeader() {
    std::string h(52, '\0');
    h.replace(0, 7, "\177ELF\1\2\1");
    h[17] = 2; // an executable
    h[19] = 8; // MIPS
    return h;
}

bool mipsRunsHere() {
    struct stat st;
    return stat("/proc/sys/fs/binfmt_misc/qemu-mips", &st) == 0;
}

// Missing, not executable, no program, or for another processor: one line
// naming the command and why, the status sh gives it, no verdict on an
// answer, and nothing run through sh.
TEST(Runner, ACommandThatCannotStartIsNoAnswer) {
    if (!env("WANPROBE_E2E_EMULATOR").empty() || !env("WANPROBE_E2E_WRAPPER").empty())
        GTEST_SKIP() << "the emulator or the wrapper is the command that starts";
    // a name of its own: another build's run of these tests may share the folder
    char markerName[] = "e2e-ran-by-sh.XXXXXX";
    close(mkstemp(markerName));
    unlink(markerName);
    const std::string marker = markerName;
    TextFile noExec("#!/bin/sh\necho true\n"), script("echo ran >" + marker + "\n"), mips(mipsHeader());
    // as named: a name without a slash is looked for on PATH
    const std::string noExecPath = "./" + noExec.path, scriptPath = "./" + script.path, mipsPath = "./" + mips.path;
    chmod(noExec.path.c_str(), 0644);
    chmod(script.path.c_str(), 0755);
    chmod(mips.path.c_str(), 0755);
    struct Case {
        std::string command, why;
        int status;
    } cases[] = {
        {"/nonexistent/wanprobe", "no such file", 127},
        {"no-such-command-on-path", "not found on PATH", 127},
        {"/etc", "it is not a file", 126},
        {noExecPath, "it is not executable (no execute permission)", 126},
        {scriptPath, "it is not a program this machine runs (no ELF header, no #! line)", 126},
        {mipsPath, "it is a program for another processor (MIPS, 32-bit, big-endian): run it with --emulator", 126},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        if (c.command == mipsPath && mipsRunsHere())
            continue; // the kernel hands it to qemu here
        char tmpl[] = "e2e-trace.XXXXXX";
        close(mkstemp(tmpl));
        Result r = runCommand(scenarioPath("dslite"), {c.command, "wan26"}, Out::Pipe, {std::string("--trace=") + tmpl},
                              Status::Verdict);
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ("", r.out);
        EXPECT_EQ(0u, r.err.find("run: cannot run " + c.command + ": " + c.why)) << r.err;
        EXPECT_EQ(r.err.size() - 1, r.err.find('\n')) << "one line: " << r.err;
        std::string trace = readFile(tmpl);
        unlink(tmpl);
        EXPECT_THAT(trace, HasSubstr("\nanswer: none, cannot run " + c.command)) << trace;
        EXPECT_EQ(std::string::npos, trace.find("WAN type:")) << trace;
    }
    EXPECT_NE(0, access(marker.c_str(), F_OK)) << "a file without #! was run through sh";
    unlink(marker.c_str());
}

// A program of the router that does not start, or dies during the run,
// ends it with 125 and one line naming it and its log: no verdict.
TEST(Runner, ARouterProgramThatFailsEndsTheRunWithoutAVerdict) {
    if (!env("WANPROBE_E2E_EMULATOR").empty() || !env("WANPROBE_E2E_WRAPPER").empty())
        GTEST_SKIP() << "the shell would run under the emulator or the wrapper";
    // the shell, a child of the runner, kills its sibling of that program
    // by its process id, then asks the probe, with the driver preloaded
    // into the probe alone (the shell may be built for another C library)
    const std::string kill = "for p in /proc/[0-9]*; do [ \"$(cut -d' ' -f4 $p/stat 2>/dev/null)\" = \"$PPID\" ] && "
                             "case \"$(readlink $p/exe)\" in */sbin/$0) kill -9 \"${p#/proc/}\";; esac; done; "
                             "sleep 0.3; LD_PRELOAD=\"$WANPROBE_SIM_DRIVER\" exec \"$1\" wan26";
    struct Case {
        std::string scenario;
        std::vector<std::string> command, options;
        std::string line;
    } cases[] = {
        {"dslite",
         {probePath(), "wan26"},
         {"--socket", "/var/run/" + std::string(110, 'x') + "/ubus.sock"},
         "run: the router's bus daemon ubusd exited with status 255; its log (ubusd.log): usock: Invalid argument\n"},
        {"dslite",
         {"/bin/sh", "-c", kill, "ubusd", probePath()},
         {"--no-preload"},
         "run: the router's bus daemon ubusd was stopped by signal 9; its log (ubusd.log): nothing\n"},
        {"netifd-dslite",
         {"/bin/sh", "-c", kill, "netifd", probePath()},
         {"--no-preload"},
         "run: the router's interface service netifd was stopped by signal 9; its log (netifd.log): "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        Result r = runCommand(scenarioPath(c.scenario), c.command, Out::Pipe, c.options, Status::Verdict);
        EXPECT_EQ(125, r.status) << r.err;
        EXPECT_EQ(0u, r.err.find(c.line)) << r.err;
        EXPECT_EQ(r.err.size() - 1, r.err.find('\n')) << "one line: " << r.err;
        EXPECT_EQ(std::string::npos, r.err.find("expects")) << r.err;
    }
}

// Under an emulator, the program it is to run is looked for first.
TEST(Runner, AnEmulatedCommandThatIsNotThereIsNamed) {
    Result r = runCommand(scenarioPath("dslite"), {"/nonexistent/wanprobe", "wan26"}, Out::Pipe,
                          {"--emulator", "qemu-mips -L /usr/mips-linux-gnu"}, Status::Verdict);
    EXPECT_EQ(127, r.status);
    EXPECT_EQ("run: cannot run /nonexistent/wanprobe: no such file\n", r.err);
}

// The scenario with CR LF line ends is refused at its first line so ended,
// never read into another answer; CR in counted bytes is data.
TEST(Runner, AScenarioWithCrLfLineEndsIsRefused) {
    std::string text = readFile(scenarioPath("changes-pptp")), crlf;
    for (char c : text)
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    TextFile scn(crlf);
    Result r = replay(scn.path, "wan26");
    EXPECT_EQ(125, r.status);
    EXPECT_EQ("run: " + scn.path +
                  ":1: the line ends with CR (CR LF line ends); a scenario has LF line ends: convert "
                  "the file, for example with dos2unix, or put the CR in a counted section\n",
              r.err);
    EXPECT_EQ("", r.out);
    // a CR on a line of its own after the title, in a reply's block, in a file's lines
    for (const char *t :
         {"title: x\r\nexpect wan26 true\n", "[object o]\nreply {\r\n}\n", "[config]\nconfig wan 'wan'\r\n"}) {
        SCOPED_TRACE(t);
        TextFile f(t);
        r = runCommand(f.path, {"true"}, Out::Pipe, {"--no-preload"});
        EXPECT_EQ(125, r.status);
        EXPECT_THAT(r.err, HasSubstr(": the line ends with CR")) << r.err;
    }
    // counted: the CR stays, every byte of it
    const std::string config = "config wan 'wan'\r\n\toption wan_type 'pptp'\r\n";
    TextFile counted("[config network_sync " + std::to_string(config.size()) + "]\n" + config + "\n");
    r = runCommand(counted.path, {"true"}, Out::Pipe, {"--no-preload", "--trace"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_THAT(r.err,
                HasSubstr("configuration /etc/config/network_sync: " + std::to_string(config.size()) + " bytes;"))
        << r.err;
}

// A line added inside a counted section: the error names the header, its
// count and what the reader found.
TEST(Runner, TextPastACountedSectionNamesItsHeader) {
    std::string text = readFile(scenarioPath("captured/pptp-saved-change"));
    size_t header = text.find("[config network_sync 130]\n");
    ASSERT_NE(std::string::npos, header);
    size_t inside = text.find("\tlist dns", header);
    ASSERT_NE(std::string::npos, inside);
    TextFile scn(text.insert(inside, "\toption extra 'x'\n"));
    Result r = replay(scn.path, "wan26");
    EXPECT_EQ(125, r.status);
    EXPECT_EQ("run: " + scn.path +
                  ":9: text after counted bytes, before the next section: [config network_sync 130] on line 3 "
                  "counts 130 bytes, and 148 come before the next section: make the count 148, or drop it ([config "
                  "network_sync]) where no line of the section begins with [\n",
              r.err);
}

// A mistake in a scenario or in the command line is named with what would
// mend it: the sections there are, the word that is no answer, the
// interface left off, a shared library not found, the command that is not
// the probe.
TEST(Runner, AMistakeIsNamedWithItsMend) {
    if (!env("WANPROBE_E2E_EMULATOR").empty() || !env("WANPROBE_E2E_WRAPPER").empty())
        GTEST_SKIP() << "runs shell commands natively";
    TextFile section("[objcet network.interface.wan]\n"), word("expect wan26 flase\n"), noWord("expect wan26\n"),
        scn("expect wan26 true\nexpect wan22 false\n" + std::string(kReply)), empty(""), noExpect(kReply);
    struct Case {
        std::string scenario;
        std::vector<std::string> command;
        int status;
        std::string err;
    } cases[] = {
        // nothing to check an answer against: refused, not passed
        {empty.path,
         {"true", "wan26"},
         125,
         "scenario " + empty.path +
             " is empty (a capture that refused wrote nothing into it), so nothing would "
             "check the answer; --command-status gives the command's own exit status"},
        {noExpect.path,
         {"true", "wan26"},
         125,
         "scenario " + noExpect.path +
             " has no expect line (expect IFNAME true|false|error), so nothing would "
             "check the answer; --command-status gives the command's own exit status"},
        {section.path,
         {"true"},
         125,
         section.path + ":1: unknown section [objcet]; the sections are [bus], [object PATH], [driver], "
                        "[config PKG], [changes PKG], [config-dir] and [packages]"},
        {word.path,
         {"true"},
         125,
         word.path + ":1: expect IFNAME true|false|error [STANDARD-ERROR]: 'flase' is none of true, false and error"},
        {noWord.path,
         {"true"},
         125,
         noWord.path + ":1: expect IFNAME true|false|error [STANDARD-ERROR]: the line names "
                       "no answer"},
        {scn.path,
         {"/bin/true"},
         3,
         "the command names no interface after /bin/true; the scenario expects answers for wan26, wan22, for "
         "example: -- /bin/true wan26"},
        {scn.path,
         {"/bin/sh", "-c", "exit 127", "wan26"},
         1,
         "the scenario expects \"true\" for wan26, and the command answered nothing with exit status 127, as the "
         "dynamic linker does for a shared library it cannot find (its message is above): --libraries DIR names "
         "the folder that holds them"},
        {scn.path,
         {"/bin/echo", "title: captured", "wan26"},
         1,
         "the scenario expects \"true\" for wan26, and the command answered no such word (its first line: \"title: "
         "captured wan26\", exit status 0); for a command that is not the probe, --command-status gives its own "
         "exit status"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.err);
        Result r = runCommand(c.scenario, c.command, Out::Pipe, {"--no-preload"}, Status::Verdict);
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ("run: " + c.err + "\n", r.err);
    }
}

// A probe for another processor, emulated with the driver of this one:
// refused before it runs, naming the mend, where the loader would pass over
// the driver and the kernel's refusal would read as the probe's answer.
TEST(Runner, AProbeForAnotherProcessorIsToldWhichDriverToName) {
    if (!env("WANPROBE_E2E_EMULATOR").empty() || !env("WANPROBE_E2E_DRIVER").empty())
        GTEST_SKIP() << "the build's own driver, for this machine's processor";
    // the first bytes of a program for 32-bit big-endian MIPS
    TextFile mips(std::string("\177ELF\1\2\1", 7) + std::string(11, '\0') + std::string("\0\10", 2));
    chmod(mips.path.c_str(), 0755);
    Result r = runCommand(scenarioPath("dslite"), {"./" + mips.path, "wan26"}, Out::Pipe,
                          {"--emulator", "qemu-mips -L /usr/mips-linux-gnu"}, Status::Verdict);
    EXPECT_EQ(125, r.status);
    EXPECT_EQ("run: the command ./" + mips.path + " is a program for MIPS, 32-bit, big-endian, and the simulated " +
                  "driver " + std::string(SIM_DRIVER) +
                  " one for x86-64, 64-bit, little-endian, which the loader would not preload into it: name the "
                  "driver built for its processor with --driver (build-mips/sim/libwanprobe-fakedrv.so, from the "
                  "mips preset, for one)\n",
              r.err);
}

// A scenario whose expect line its own driver row contradicts, as a capture
// of a router whose probe and driver disagree, or whose libraries read the
// reply otherwise: the trace says so, apart from a fault of the probe that
// replays it, and points at the versions where the capture names them.
TEST(Runner, AnExpectLineItsDriverRowContradictsIsAFaultOfItsOwn) {
    const struct {
        const char *packages, *then;
    } rows[] = {
        {"", "(the capture names none)"},
        {"[packages]\nlibubox20170601 2017-11-06-729f47fd-1\n",
         "(scripts/replay plays it on the versions its [packages] name)"},
    };
    for (const auto &row : rows) {
        TextFile scn(std::string("expect wan26 true\n[config]\nconfig wan 'wan'\n[object network.interface.internet]\n"
                                 "reply {\"proto\": \"dslite\"}\n[driver]\nwan26 0x00400000\n") +
                     row.packages);
        Result r = replay(scn.path, "wan26", {"--trace"});
        EXPECT_EQ("false\n", r.out);
        EXPECT_EQ(1, r.status);
        EXPECT_THAT(r.err, HasSubstr(std::string("answer: \"false\", exit status 1, not the \"true\" the scenario "
                                                 "expects; the scenario's own lines give \"false\" too (its line "
                                                 "\"driver: wan26 gives the word 0x00400000: bit 26 clear\"), so its "
                                                 "expect line and its driver row disagree: on a capture, a fault of "
                                                 "the router's probe or driver, or the router's own library versions "
                                                 "reading it otherwise than this build's ") +
                                     row.then + "\n"))
            << row.packages;
    }
    // a probe that answers otherwise than its scenario's lines is not taken for one
    TextFile right("expect wan26 false\n[config]\nconfig wan 'wan'\n[object network.interface.internet]\nreply "
                   "{\"proto\": \"dslite\"}\n"
                   "[driver]\nwan26 0x00400000\n");
    Result r = runCommand(right.path, {"/bin/sh", "-c", "echo true", "wan26"}, Out::Pipe, {"--no-preload", "--trace"});
    EXPECT_THAT(r.err, Not(HasSubstr("driver row disagree")));
}

} // namespace
} // namespace e2e
