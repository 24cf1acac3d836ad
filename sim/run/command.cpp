// SPDX-License-Identifier: ISC
#include "command.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "command_line.h"
#include "launch.h"

namespace runner {

namespace {

// Copies what the command writes to fd into `into` and onto `to`; with
// lines, each line also becomes a trace event.
void relay(int fd, FILE *to, std::string *into, std::vector<std::pair<long long, std::string>> *lines) {
    char buf[4096];
    ssize_t n;
    std::string line;
    // End of file comes only when the last copy of the write end is closed, so a descendant that
    // inherited it keeps the relay reading after the command itself has ended.
    while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        if (n <= 0)
            continue;
        fwrite(buf, 1, static_cast<size_t>(n), to);
        fflush(to);
        if (into != nullptr)
            into->append(buf, static_cast<size_t>(n));
        // A read may stop in the middle of a line, so the rest is kept for the next one: "ab" and
        // then "c\n" give one event, "abc".
        for (ssize_t k = 0; lines != nullptr && k < n; k++) {
            if (buf[k] != '\n') {
                line += buf[k];
                continue;
            }
            lines->emplace_back(nowUs(), "command's standard error: " + line);
            line.clear();
        }
    }
    if (lines != nullptr && !line.empty())
        lines->emplace_back(nowUs(), "command's standard error: " + line);
    close(fd);
}

// The command's environment and argument vector, in the child.
[[noreturn]] void execCommand(const Options &o, const StateFiles &files, int whyFd) {
    setenv("WANPROBE_SIM_DRIVER_TABLE", files.driverTable.c_str(), 1);
    setenv("WANPROBE_SIM_DRIVER_LOG", files.driverLog.c_str(), 1);
    if (o.trace)
        setenv("WANPROBE_SIM_TRACE", files.driverTrace.c_str(), 1);
    if (!o.kernel.empty())
        setenv("WANPROBE_SIM_KERNEL", o.kernel.c_str(), 1);
    if (o.noInet)
        setenv("WANPROBE_SIM_NO_INET", "1", 1);
    std::vector<std::string> full;
    setenv("WANPROBE_SIM_DRIVER", o.driver.c_str(), 1);
    // without the preload, the command starts the emulator itself
    const bool emulated = o.preload && !o.emulator.empty();
    if (emulated)
        full = sim::splitWords(o.emulator);
    // the driver and the libraries inside the emulated process, not the emulator
    auto environment = [&](const char *name, const std::string &value) {
        if (!emulated)
            setenv(name, value.c_str(), 1);
        else
            full.insert(full.end(), {"-E", std::string(name) + "=" + value});
    };
    if (o.preload)
        environment("LD_PRELOAD", o.driver);
    if (!o.libraries.empty())
        environment("LD_LIBRARY_PATH", o.libraries);
    full.insert(full.end(), o.command.begin(), o.command.end());
    if (o.closeStdin)
        close(0);
    if (o.closeStdout)
        close(1);
    if (o.closeStderr)
        close(2);
    int status = kNotFound;
    std::string why = launch(full, o.command[0], emulated, &status);
    if (write(whyFd, why.data(), why.size()) < 0) {
        // the status still says it
    }
    _exit(status);
}

// What the child wrote before its exec failed; "" once the exec closed the pipe.
std::string readWhy(int fd) {
    std::string why;
    char buf[512];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            why.append(buf, static_cast<size_t>(n));
    close(fd);
    return why;
}

} // namespace

bool CommandProcess::start(const Options &o, const StateFiles &files, bool relayOut, bool relayErr,
                           const sigset_t &orig, sim::Trace &trace) {
    int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1}, whyPipe[2] = {-1, -1};
    // Close-on-exec keeps these ends out of the command; the copies dup2 makes on 1 and 2 do not
    // carry the flag and survive the exec.
    if ((relayOut && pipe2(outPipe, O_CLOEXEC) != 0) || (relayErr && pipe2(errPipe, O_CLOEXEC) != 0) ||
        pipe2(whyPipe, O_CLOEXEC) != 0)
        return false;
    std::string started;
    for (const std::string &w : o.command)
        started += (started.empty() ? "" : " ") + w;
    trace.add("command started: " + started);
    child_ = fork();
    if (child_ == 0) {
        setpgid(0, 0);
        if (relayOut)
            dup2(outPipe[1], 1);
        if (relayErr)
            dup2(errPipe[1], 2);
        // A signal mask is inherited through fork and exec, so the command needs the original one
        // back.
        sigprocmask(SIG_SETMASK, &orig, nullptr);
        close(whyPipe[0]);
        execCommand(o, files, whyPipe[1]);
    }
    // Parent and child both set the group, so it exists whichever runs first, before kill() can
    // signal it.
    setpgid(child_, child_);
    // Without this close readWhy would never see end of file, as the parent would hold a write end
    // itself.
    close(whyPipe[1]);
    if (relayOut) {
        close(outPipe[1]);
        // The thread fills output without a lock, as the other one does errorLines: read them only
        // after joinRelays().
        relayOut_ = std::thread(relay, outPipe[0], stdout, &output, nullptr);
    }
    if (relayErr) {
        close(errPipe[1]);
        relayErr_ = std::thread(relay, errPipe[0], stderr, nullptr, &errorLines);
    }
    // Blocks until the child has either exec'd or exited.
    notStarted = readWhy(whyPipe[0]);
    // The failed child is reaped here and child_ cleared, yet start() still returns true: callers
    // must look at notStarted.
    if (!notStarted.empty()) {
        int ws = 0;
        waitpid(child_, &ws, 0);
        child_ = -1;
        notStartedStatus = WIFEXITED(ws) ? WEXITSTATUS(ws) : kCannotRun;
        trace.add("the command did not start: " + notStarted);
    }
    return true;
}

int CommandProcess::wait(const Options &o, const sigset_t &signals, double deadlineLeft, sim::Trace &trace,
                         double *ran) {
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    // With signal number 0 there is nothing to send, so it counts as sent.
    bool signalled = o.signalNo == 0;
    int status = 125;
    for (;;) {
        int ws = 0;
        if (waitpid(child_, &ws, WNOHANG) == child_) {
            child_ = -1;
            // A command ended by signal 9 gives 128 + 9 = 137.
            status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
            break;
        }
        double elapsed = since(start);
        if (!signalled && elapsed * 1000 >= o.signalMs) {
            ::kill(child_, o.signalNo);
            trace.add(std::string("signal ") + strsignal(o.signalNo) + " sent to the command");
            signalled = true;
        }
        double rest = deadlineLeft - elapsed;
        // The command still runs when the loop ends here or on a stop signal; kill() is what ends
        // and reaps it.
        if (rest <= 0) {
            trace.add("the command timed out and is stopped");
            std::fprintf(stderr, "%s: command timed out after %g s\n", kProg, o.timeoutSec);
            status = 124;
            break;
        }
        // Sleep to the nearer event: with 9.5 s left, a signal due at 2000 ms and 0.5 s elapsed,
        // rest becomes 1.5 s, split below into 1 s and 500000000 ns.
        if (!signalled && o.signalMs / 1000.0 - elapsed < rest)
            rest = o.signalMs / 1000.0 - elapsed;
        struct timespec wait = {static_cast<time_t>(rest), static_cast<long>((rest - static_cast<long>(rest)) * 1e9)};
        siginfo_t info;
        // A timeout or another signal of the set just goes round again to waitpid.
        int sig = sigtimedwait(&signals, &info, &wait);
        if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP) {
            status = 128 + sig;
            break;
        }
    }
    *ran = since(start);
    if (status != 124)
        trace.add("command ended, exit status " + std::to_string(status));
    return status;
}

void CommandProcess::kill() {
    // Also keeps -child_ from turning -1 into process 1, or 0 into the runner's own group.
    if (child_ <= 0)
        return;
    ::kill(-child_, SIGKILL);
    waitpid(child_, nullptr, 0);
    child_ = -1;
}

void CommandProcess::joinRelays() {
    if (relayOut_.joinable())
        relayOut_.join();
    if (relayErr_.joinable())
        relayErr_.join();
}

} // namespace runner
