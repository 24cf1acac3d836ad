// SPDX-License-Identifier: ISC
// The runner driven from the tests, and what the tests share.
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "command_line.h"

namespace e2e {

// Runs commands through the simulated router's runner in a child process and gathers their output,
// exit status, cost and report into one Result. The probe, replay and capture helpers build a
// command line and end in runCommand, which adds the runner's options, forks, drains two pipes and
// then reaps the child. Settings come from environment variables, where one set to nothing counts
// as unset. Scenario files, text files and tool folders are made under the current folder and live
// as long as the object that made them, so that object must outlast the run using its path.
std::string env(const char *name, const std::string &fallback) {
    const char *v = std::getenv(name);
    return v && *v ? v : fallback;
}

std::string probePath() {
    return env("WANPROBE_E2E_PROBE", WANPROBE_BIN);
}

// The runner's command line: the socket of the probe's bus library where
// it is not today's, its options, this build's driver and emulator where
// they are set, the scenario, then the command.
std::vector<std::string> runnerArgv(const std::string &scenario, const std::vector<std::string> &command,
                                    const std::vector<std::string> &options) {
    std::vector<std::string> argv = {SIM_RUN};
    if (!env("WANPROBE_E2E_SOCKET").empty())
        argv.insert(argv.end(), {"--socket", env("WANPROBE_E2E_SOCKET")});
    argv.insert(argv.end(), options.begin(), options.end());
    if (!env("WANPROBE_E2E_DRIVER").empty())
        argv.insert(argv.end(), {"--driver", env("WANPROBE_E2E_DRIVER")});
    if (!env("WANPROBE_E2E_EMULATOR").empty())
        argv.insert(argv.end(), {"--emulator", env("WANPROBE_E2E_EMULATOR")});
    argv.push_back(scenario);
    argv.push_back("--");
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
}

// The user id goes last: once root is given up, the kernel would refuse the two group changes. A
// refusal stops the chain but does not undo the steps already taken.
bool becomeUser(const passwd *user) {
    return setgroups(0, nullptr) == 0 && setgid(user->pw_gid) == 0 && setuid(user->pw_uid) == 0;
}

namespace {

// The child's part of a run: its output to the pipes, as the user when one
// is given, then the runner.
[[noreturn]] void execRunner(const std::vector<std::string> &argv, const int out[2], const int err[2],
                             const passwd *user) {
    // An ignored SIGPIPE survives exec, and the command would then see a write error on a broken
    // pipe instead of being killed.
    signal(SIGPIPE, SIG_DFL);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // The child must hold no spare write end, or the parent would not see end of file when the
    // command closes its output.
    for (int fd : {out[0], out[1], err[0], err[1]})
        close(fd);
    // _exit leaves the test's copied stdio buffers and exit handlers alone. Status 126 means the
    // user change failed, 127 that the runner did not start.
    if (user != nullptr && !becomeUser(user))
        _exit(126);
    std::vector<char *> av = sim::execArgv(argv);
    execv(av[0], av.data());
    _exit(127);
}

} // namespace

// Runs command through the runner on a scenario file; runnerArgs go to the
// runner (a shorter --timeout, --signal, ...).
Result runCommand(const std::string &scenario, const std::vector<std::string> &command, Out mode,
                  const std::vector<std::string> &runnerArgs, Status status, uid_t as) {
    char reportTmpl[] = "e2e-report.XXXXXX"; // in the build folder
    close(mkstemp(reportTmpl));
    // cppcheck-suppress getpwuidCalled
    const passwd *user = as != 0 ? getpwuid(as) : nullptr;
    EXPECT_TRUE(as == 0 || user != nullptr) << "no user " << as;
    std::vector<std::string> options = {"--timeout", "20"};
    // another user cannot write a report into the build folder
    if (user == nullptr)
        options.insert(options.end(), {"--report", reportTmpl});
    if (status == Status::Command)
        options.push_back("--command-status");
    // The caller's options follow the defaults, so a run given --timeout 300 carries --timeout 20
    // first.
    options.insert(options.end(), runnerArgs.begin(), runnerArgs.end());
    std::vector<std::string> argv = runnerArgv(scenario, command, options);

    int out[2], err[2];
    EXPECT_EQ(0, pipe(out));
    EXPECT_EQ(0, pipe(err));
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0)
        execRunner(argv, out, err, user);
    // With its own write ends open, the parent would wait for an end of file that never comes.
    close(out[1]);
    close(err[1]);
    if (mode == Out::BrokenPipe) {
        close(out[0]);
        // poll skips a negative descriptor, so the broken pipe needs no case of its own below;
        // open then starts at 1, not 2.
        out[0] = -1;
    }
    Result r;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = (out[0] >= 0) + 1;
    // Both pipes are read as they fill, and before the wait: a child blocked on a full pipe would
    // never exit. The loop lasts until every process holding a write end has closed it.
    while (open > 0 && poll(fds, 2, -1) > 0) {
        for (int i = 0; i < 2; i++) {
            // A closed pipe with nothing left reports POLLHUP without POLLIN; the read then
            // returns 0 and the pipe is counted out.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                open--;
            } else {
                (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
            }
        }
    }
    if (!env("WANPROBE_E2E_WRAPPER").empty()) {
        // the wrapper's own notes ("==PID== ..."); its findings show in the exit status
        std::istringstream lines(r.err);
        std::string line, kept;
        while (std::getline(lines, line))
            if (line.compare(0, 2, "==") != 0)
                kept += line + "\n";
        r.err = kept;
    }
    int ws = 0;
    struct rusage use {};
    // wait4 rather than waitpid, for the usage of this one child and the descendants it waited
    // for, not of all the test's earlier runs.
    wait4(pid, &ws, 0, &use);
    r.maxRssKib = use.ru_maxrss;
    // User and system time together: 1.6 s and 0.7 s add up as 1 + 1300000 / 1e6 = 2.3.
    r.cpuSeconds = static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
                   static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // A death by signal reads as in a shell: SIGKILL, 9, gives 137.
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    std::ifstream rep(reportTmpl);
    std::string k, v;
    // Pairs are split at white space, and a repeated key keeps its last value. A run as another
    // user was given no --report, so its map stays empty.
    while (rep >> k >> v)
        r.report[k] = v;
    unlink(reportTmpl);
    return r;
}

// A probe binary with its arguments, behind the wrapper if one is set.
std::vector<std::string> probeCommand(const std::string &probe, const std::vector<std::string> &args) {
    std::vector<std::string> command = sim::splitWords(env("WANPROBE_E2E_WRAPPER"));
    command.push_back(probe);
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

// Runs this build's probe (or the one under test) with args.
Result runProbe(const std::string &scenario, const std::vector<std::string> &args, Out mode,
                const std::vector<std::string> &runnerArgs) {
    return runCommand(scenario, probeCommand(probePath(), args), mode, runnerArgs);
}

Result replay(const std::string &scenario, const std::string &iface, const std::vector<std::string> &runnerArgs) {
    // Status::Verdict leaves out --command-status, so the exit status is the runner's judgement of
    // the answer.
    return runCommand(scenario, probeCommand(probePath(), {iface}), Out::Pipe, runnerArgs, Status::Verdict);
}

std::string scenarioPath(const std::string &name) {
    // "dslite" becomes dslite.scn in SCENARIO_DIR; an absolute path is used unchanged.
    return name[0] == '/' ? name : std::string(SCENARIO_DIR) + "/" + name + ".scn";
}

GeneratedScenario::GeneratedScenario(const std::string &config, const std::string &objects, const std::string &top) {
    char tmpl[] = "e2e-scenario.XXXXXX"; // in the build folder
    int fd = mkstemp(tmpl);
    close(fd);
    path = tmpl;
    std::ofstream f(path, std::ios::binary);
    // Nothing is put between config and objects, so config must end its own last line. The driver
    // words have bit 26 and bit 22 set, 1 << 26 being 0x04000000.
    f << top << "[config]\n" << config << objects << "\n[driver]\nwan26 0x04000000\nwan22 0x00400000\n";
}

GeneratedScenario::~GeneratedScenario() {
    unlink(path.c_str());
}

TextFile::TextFile(const std::string &text, const char *name) {
    // mkstemp writes the chosen name over the X's, so it needs a writable copy with its closing
    // NUL; name must end in XXXXXX.
    std::vector<char> tmpl(name, name + std::strlen(name) + 1);
    close(mkstemp(tmpl.data()));
    path = tmpl.data();
    // The unnamed stream closes at the end of this statement, so the text is on disk before a run
    // opens it.
    std::ofstream(path, std::ios::binary) << text;
}

TextFile::~TextFile() {
    unlink(path.c_str());
}

// A file that cannot be opened reads as an empty string.
std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

RouterTools::RouterTools(const std::vector<std::string> &without) {
    char cwd[4096], tmpl[] = "e2e-busybox.XXXXXX"; // in the build folder
    if (getcwd(cwd, sizeof cwd) == nullptr || mkdtemp(tmpl) == nullptr)
        return;
    // Absolute, since it becomes the PATH of a capture. If the folder could not be made, dir stays
    // empty and the destructor removes nothing.
    dir = std::string(cwd) + "/" + tmpl;
    EXPECT_EQ(0, std::system((std::string(BUSYBOX) + " --install -s '" + dir + "'").c_str()));
    const std::pair<std::string, std::string> tools[] = {{"ubus", std::string(UBUS_CMD_DIR) + "/ubus"},
                                                         {"uci", std::string(UBUS_CMD_DIR) + "/uci"},
                                                         {"wanprobe", WANPROBE_BIN},
                                                         {"statusword", STATUSWORD_BIN}};
    for (const auto &t : tools)
        if (std::find(without.begin(), without.end(), t.first) == without.end()) {
            EXPECT_EQ(0, symlink(t.second.c_str(), (dir + "/" + t.first).c_str())) << t.first;
        }
}

RouterTools::~RouterTools() {
    if (!dir.empty()) {
        EXPECT_EQ(0, std::system(("rm -rf '" + dir + "'").c_str()));
    }
}

Result RouterTools::capture(const std::string &scenario, const std::vector<std::string> &args, const std::string &shell,
                            const std::vector<std::string> &runnerArgs) const {
    // env looks the shell up in the new PATH, so plain "sh" is busybox's.
    std::vector<std::string> command = {"env", "PATH=" + dir, shell, CAPTURE_SH};
    command.insert(command.end(), args.begin(), args.end());
    return runCommand(scenario, command, Out::Pipe, runnerArgs);
}

testing::AssertionResult refused(const Result &r, const std::string &line) {
    // The whole of standard error is compared, so line must include its newline.
    if (r.status == 1 && r.out.empty() && r.err == line)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "exit status " << r.status << " (1 wanted), standard output \"" << r.out
                                       << "\" (none wanted), standard error \"" << r.err << "\", not \"" << line
                                       << "\"";
}

bool hostToolsOnly() {
    return !env("WANPROBE_E2E_PROBE").empty() || !env("WANPROBE_E2E_WRAPPER").empty();
}

} // namespace e2e
