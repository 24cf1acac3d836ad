// SPDX-License-Identifier: ISC
#include "launch.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "command_line.h"

namespace runner {

namespace {

// Finds the command's file, execs it, and turns a failed exec into a sentence and an exit status.
// launch resolves the name with findOnPath and passes it to execFile, which comes back only on
// failure and picks its words from errno. The processor named in some of those sentences is read
// from the file's ELF header by processorOf. otherProcessor uses the same search and the same
// header text to compare the command with the driver before anything is run.
bool isFile(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A name with a slash as it is; else the first file on PATH that may run,
// or failing that the first that is there, as a shell finds it. "" for none.
std::string findOnPath(const std::string &name) {
    // A name with a slash is not checked here; a missing file shows up as execv's ENOENT.
    if (name.find('/') != std::string::npos)
        return name;
    const char *env = std::getenv("PATH");
    // The default list serves only when PATH is unset. A PATH that is set but empty is one empty
    // entry, the current folder.
    std::string path = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin", there;
    size_t from = 0;
    for (;;) {
        size_t colon = path.find(':', from);
        // An empty entry means the current folder: with ":/bin" the first colon is at 0, dir is
        // empty and "./name" is tried first.
        std::string dir = path.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
        std::string p = (dir.empty() ? "." : dir) + "/" + name;
        if (isFile(p) && access(p.c_str(), X_OK) == 0)
            return p;
        // Kept while the search goes on, as a later folder may hold one that can run. If none
        // does, execv refuses this file and the message can speak of permission, not of a missing
        // command.
        if (there.empty() && isFile(p))
            there = p;
        if (colon == std::string::npos)
            return there;
        from = colon + 1;
    }
}

// The numbers are the ELF header's machine field. otherProcessor matches the beginnings "x86," and
// "x86-64,", so these two spellings must change together with it.
std::string machineName(unsigned m) {
    switch (m) {
    case 3:
        return "x86";
    case 8:
        return "MIPS";
    case 20:
        return "PowerPC";
    case 21:
        return "64-bit PowerPC";
    case 40:
        return "ARM";
    case 62:
        return "x86-64";
    case 183:
        return "64-bit ARM";
    case 243:
        return "RISC-V";
    default:
        return "ELF machine " + std::to_string(m);
    }
}

// An ELF file's processor, "MIPS, 32-bit, big-endian"; "" for no ELF file.
std::string processorOf(const std::string &path) {
    unsigned char h[20] = {0};
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t n = fd < 0 ? -1 : read(fd, h, sizeof h);
    if (fd >= 0)
        close(fd);
    // A file that cannot be opened, or is shorter than the 20 bytes needed, counts as no ELF file.
    if (n != static_cast<ssize_t>(sizeof h) || std::memcmp(h, "\177ELF", 4) != 0)
        return "";
    // Byte 5 gives the byte order, which the machine field at bytes 18 and 19 follows: 00 08 in a
    // big-endian file is 8, MIPS, and 3e 00 in a little-endian one is 62, x86-64.
    bool big = h[5] == 2;
    unsigned m = big ? (h[18] << 8 | h[19]) : (h[19] << 8 | h[18]);
    return machineName(m) + ", " + (h[4] == 2 ? "64" : "32") + "-bit, " + (big ? "big" : "little") + "-endian";
}

// Why the kernel would not run a file it refused as not executable.
std::string notRunnable(const std::string &path) {
    std::string processor = processorOf(path);
    if (!processor.empty())
        return "it is a program for another processor (" + processor +
               "): run it with --emulator, for example --emulator \"qemu-mips -L /usr/mips-linux-gnu\"";
    return "it is not a program this machine runs (no ELF header, no #! line)";
}

// Execs the file; returns only with why it could not.
std::string execFile(const std::string &what, const std::string &path, const std::vector<std::string> &words,
                     int *status) {
    *status = kNotFound;
    if (path.empty())
        return "cannot run " + what + ": not found on PATH";
    std::vector<char *> av = sim::execArgv(words);
    execv(path.c_str(), av.data());
    // Saved at once, because the access and stat calls below may change errno.
    int err = errno;
    // execv also gives ENOENT when the file is there but the interpreter it names is not, so
    // access tells the two apart.
    if (err == ENOENT)
        return "cannot run " + what + ": " +
               (access(path.c_str(), F_OK) == 0 ? "its program interpreter (dynamic loader) is missing"
                                                : "no such file");
    *status = kCannotRun;
    if (err == EACCES)
        return "cannot run " + what + ": " +
               (isFile(path) ? "it is not executable (no execute permission)" : "it is not a file");
    if (err == ENOEXEC)
        return "cannot run " + what + ": " + notRunnable(path);
    return "cannot run " + what + ": " + std::strerror(err);
}

} // namespace

std::string otherProcessor(const std::string &program, const std::string &driver, bool native) {
    std::string path = findOnPath(program), its = processorOf(path), drivers = processorOf(driver);
    if (its.empty() || drivers.empty() || its == drivers)
        return "";
    // The comma matters: without it "x86" would also match the beginning of "x86-64".
    bool family = its.compare(0, 4, "x86,") == 0 && drivers.compare(0, 7, "x86-64,") == 0;
    // Run natively, a program of any other foreign processor gets no answer here; the exec itself
    // refuses it and notRunnable explains.
    if (native && !family)
        return "";
    return "the command " + program + " is a program for " + its + ", and the simulated driver " + driver +
           " one for " + drivers +
           ", which the loader would not preload into it: name the driver built for its "
           "processor with --driver (build-mips/sim/libwanprobe-fakedrv.so, from the mips preset, for one)";
}

// words must hold at least one entry. When emulated it is the emulator's command line, so a
// failure in execFile then concerns the emulator, and file is checked separately beforehand.
std::string launch(const std::vector<std::string> &words, const std::string &file, bool emulated, int *status) {
    if (!emulated)
        return execFile(words[0], findOnPath(words[0]), words, status);
    // the emulator opens the file itself, and says little when it is not there
    if (!isFile(file)) {
        *status = kNotFound;
        return "cannot run " + file + ": " + (access(file.c_str(), F_OK) == 0 ? "it is not a file" : "no such file");
    }
    return execFile("the emulator " + words[0], findOnPath(words[0]), words, status);
}

} // namespace runner
