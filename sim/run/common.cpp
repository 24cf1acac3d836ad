// SPDX-License-Identifier: ISC
#include "common.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include "printable.h"

namespace runner {

// Supplies messages, fatal exits, small file helpers and clock readings as free functions that
// keep no state between calls. A failed check goes to die, which prints through say and ends the
// process at once. The line readers take a file that cannot be opened as one without lines, so
// their result is then 0. Both clock functions read the same monotonic clock.
const char kProg[] = "run";
const char kState[] = "/var/run/.wanprobe-sim";

// Where the link can name a path outside a chroot; without /proc, from argv[0].
std::string selfDir(const char *argv0) {
    char buf[PATH_MAX];
    // readlink adds no terminator, so one byte of buf is kept back for it.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string p;
    if (n > 0) {
        buf[n] = '\0';
        p = buf;
    } else if (std::strchr(argv0, '/') != nullptr && realpath(argv0, buf) != nullptr) {
        p = buf;
    } else {
        return ".";
    }
    return p.substr(0, p.rfind('/'));
}

std::string absolute(const std::string &path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) != nullptr ? std::string(buf) : path;
}

void say(const std::string &m) {
    std::fprintf(stderr, "%s: %s\n", kProg, sim::printable(m).c_str());
}

[[noreturn]] void die(const std::string &m) {
    say(m);
    _exit(125);
}

void check(int rc, const std::string &what) {
    // Zero and above pass, so a new descriptor can be checked as well as a status.
    if (rc < 0)
        die(what + ": " + std::strerror(errno));
}

bool writeFile(const std::string &path, const std::string &text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
    return static_cast<bool>(f);
}

long sumLastFields(const std::string &path, const std::string &prefix) {
    std::ifstream f(path);
    std::string l;
    long n = 0;
    while (std::getline(f, l)) {
        // A line without a space adds nothing; with prefix "rx", the line "rx 3 40" adds 40.
        size_t sp = l.compare(0, prefix.size(), prefix) == 0 ? l.rfind(' ') : std::string::npos;
        if (sp != std::string::npos)
            n += std::strtol(l.c_str() + sp + 1, nullptr, 10);
    }
    return n;
}

int countLines(const std::string &path, const std::string &prefix) {
    std::ifstream f(path);
    std::string l;
    int n = 0;
    while (std::getline(f, l))
        n += l.compare(0, prefix.size(), prefix) == 0;
    return n;
}

void mkdirs(const std::string &path) {
    // For "/a/b/c" this tries "/", "/a" and "/a/b". Results are ignored, since a folder that is
    // already there fails too.
    for (size_t at = 1; at != std::string::npos; at = path.find('/', at + 1))
        mkdir(path.substr(0, at).c_str(), 0755);
    mkdir(path.c_str(), 0755);
}

std::string describeFile(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return path + ": none";
    if (S_ISDIR(st.st_mode))
        return path + ": a folder, not a file";
    return path + ": " + std::to_string(st.st_size) + " bytes";
}

double since(const struct timespec &start) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond part may be negative: from 1.9 s to 2.1 s is 1 - 0.8 = 0.2.
    return (now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9;
}

long long nowUs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Widened before the multiplication, so that a 32-bit time_t cannot overflow in it.
    return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

} // namespace runner
