// SPDX-License-Identifier: ISC
#include "wan_type.h"

#include <csignal>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// the router's headers in C linkage, as the probe includes them
#include "router_libs.h"

#include "probe_facts.h"

namespace runner {

namespace {

// The configuration library's message for a failed lookup, as the
// router's uci command prints it.
std::string uciMessage(uci_context *ctx) {
    std::fflush(stderr);
    int saved = dup(2);
    FILE *said = std::tmpfile(); // in the private /tmp
    if (saved < 0 || said == nullptr)
        return "uci: the message could not be read";
    dup2(fileno(said), 2);
    uci_perror(ctx, "uci");
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::rewind(said);
    char line[512] = "";
    if (std::fgets(line, sizeof line, said) == nullptr)
        line[0] = '\0';
    std::fclose(said);
    std::string m = line;
    return m.substr(0, m.find('\n'));
}

// What the configuration library makes of the WAN type here, where the
// scenario's files are in place, in the words of the router's uci command.
sim::WanType readHere() {
    sim::WanType wt;
    const char conf[] = "/etc/config/network_sync";
    struct stat st;
    bool there = stat(conf, &st) == 0, file = there && S_ISREG(st.st_mode);
    uci_context *ctx = uci_alloc_context();
    if (ctx == nullptr) {
        wt.state = sim::WanType::UNREADABLE;
        wt.text = "uci: Out of memory";
        return wt;
    }
    uci_ptr ptr{};
    char key[] = WANPROBE_CONFIG_KEY;
    if (uci_lookup_ptr(ctx, &ptr, key, true) != UCI_OK || !file) {
        wt.state = sim::WanType::UNREADABLE;
        std::string said = uciMessage(ctx);
        wt.text = file ? said
                       : std::string(there && S_ISDIR(st.st_mode) ? "a folder, not a file, at " : "no file ") + conf +
                             " (" + said + ")";
    } else if (ptr.o != nullptr) {
        wt.state = sim::WanType::VALUE;
        if (ptr.o->type == UCI_TYPE_STRING)
            wt.text = ptr.o->v.string;
        else if (ptr.o->v.list.next != &ptr.o->v.list)
            wt.text = reinterpret_cast<uci_element *>(ptr.o->v.list.next)->name;
    }
    uci_free_context(ctx);
    return wt;
}

// The address space in use now: a sanitizer maps terabytes before main.
rlim_t addressSpace() {
    std::FILE *f = std::fopen("/proc/self/status", "r");
    unsigned long kib = 0;
    char line[256];
    while (f != nullptr && std::fgets(line, sizeof line, f) != nullptr)
        if (std::sscanf(line, "VmSize: %lu kB", &kib) == 1)
            break;
    if (f != nullptr)
        std::fclose(f);
    return static_cast<rlim_t>(kib) * 1024;
}

} // namespace

// The router's libuci reads the files in a child of its own, within 256 MiB
// more than the runner holds and the run's time left: a file that makes it
// grow without end (lines with NUL bytes do) ends as on a router, out of
// memory, and never holds up the runner.
sim::WanType readWanType(double seconds) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return {sim::WanType::UNREADABLE, "uci: the library could not be asked (no pipe)"};
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        struct rlimit as = {addressSpace() + (256u << 20), RLIM_INFINITY};
        setrlimit(RLIMIT_AS, &as);
        alarm(static_cast<unsigned>(seconds) + 1);
        sim::WanType wt = readHere();
        std::string out = std::to_string(static_cast<int>(wt.state)) + wt.text;
        ssize_t n = write(fds[1], out.data(), out.size());
        _exit(n == static_cast<ssize_t>(out.size()) ? 0 : 1);
    }
    close(fds[1]);
    std::string got;
    char buf[4096];
    ssize_t n;
    while (child > 0 && got.size() < (1u << 16) && (n = read(fds[0], buf, sizeof buf)) > 0)
        got.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child)
        return {sim::WanType::UNREADABLE, "uci: the library could not be asked (no child)"};
    if (WIFSIGNALED(status))
        return {sim::WanType::UNREADABLE, WTERMSIG(status) == SIGALRM ? "uci: no answer within the run's time"
                                                                      : "uci: the library's reading ended by signal " +
                                                                            std::to_string(WTERMSIG(status))};
    if (WEXITSTATUS(status) != 0 || got.empty())
        return {sim::WanType::UNREADABLE, "uci: the library's answer was lost"};
    return {static_cast<sim::WanType::State>(got[0] - '0'), got.substr(1)};
}

} // namespace runner
