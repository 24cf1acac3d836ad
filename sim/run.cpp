// SPDX-License-Identifier: ISC
// Runs a command inside a simulated router:
//   run [--timeout SEC] [--report FILE] [--driver SO] [--emulator "CMD ARGS"] [--socket PATH]
//       [--signal SIG@MS] [--close-stdin] [--close-stdout] [--close-stderr] [--no-preload] [--trace[=FILE]]
//       [--kernel "MACHINE RELEASE [BITS]"] [--no-inet] SCENARIO -- COMMAND...
// Everything happens in a private mount namespace: /etc/config, /var/run and
// /tmp/.uci hold the scenario's files on memory file systems that vanish
// with the run, the bus daemon listens at the socket path, and the simulated
// driver is preloaded into COMMAND. Returns COMMAND's exit status.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "command_line.h"
#include "scenario.h"
#include "wire.h"

namespace {

// Builds a simulated router around one command, watches the command to its end and turns what
// happened into an exit status, a report and a trace. main settles the options, the scenario and
// the outside paths first, because enterNamespace then covers /var/run, /etc/config and /tmp with
// private mounts, which writeScenario fills. The daemon must send its ready byte before the
// command is forked; threads relay the command's output while a loop waits on blocked signals.
// cleanup stops both processes before the traces are read, and errorCause then explains an "error"
// answer.
const char kProg[] = "run";
// the runner's own files, inside the private /var/run
const char kState[] = "/var/run/.wanprobe-sim";

// The runner's own folder, found before it enters its namespace (where the
// link can name a path outside a chroot); without /proc, from argv[0].
std::string selfDir(const char *argv0) {
    char buf[PATH_MAX];
    // readlink writes no terminating NUL, so one byte of the buffer is kept back for it.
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
    // Cuts the program's name off: "/opt/sim/run" gives "/opt/sim", where main looks for the
    // daemon and the driver.
    return p.substr(0, p.rfind('/'));
}

std::string absolute(const std::string &path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) != nullptr ? std::string(buf) : path;
}

// Ends the process at once with 125, the status usage also gives, so that the runner's own
// failures share one code. _exit runs no destructors and no cleanup: once the daemon or the
// command may be running, main goes through its fail helper instead.
[[noreturn]] void die(const std::string &m) {
    std::fprintf(stderr, "%s: %s\n", kProg, m.c_str());
    _exit(125);
}

// Reads errno for the message, so rc must come straight from the failed call, with nothing in
// between that could change errno.
void check(int rc, const std::string &what) {
    if (rc < 0)
        die(what + ": " + std::strerror(errno));
}

bool writeFile(const std::string &path, const std::string &text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
    return static_cast<bool>(f);
}

// The sum of each line's last number.
long sumLastFields(const std::string &path) {
    std::ifstream f(path);
    std::string l;
    long n = 0;
    while (std::getline(f, l)) {
        size_t sp = l.rfind(' ');
        // A line without a space adds nothing, and a last field that is no number adds 0: "a 12",
        // "b 3" and "c x" sum to 15. A missing log sums to 0.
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
    // Makes the parents from the top down: "/var/run/bus" tries "/", "/var" and "/var/run" here,
    // and the full path after the loop. The results are ignored because existing folders fail with
    // EEXIST; a folder that could not be made shows when something is put into it.
    for (size_t at = 1; at != std::string::npos; at = path.find('/', at + 1))
        mkdir(path.substr(0, at).c_str(), 0755);
    mkdir(path.c_str(), 0755);
}

void tmpfs(const char *where, const char *mode) {
    check(mount("wanprobe-sim", where, "tmpfs", MS_NOSUID | MS_NODEV, mode),
          std::string("cannot mount a private ") + where);
}

// A private /tmp that still shows every entry of the machine's own, bind
// mounted, except .uci: the probe's saved changes are the scenario's.
void privateTmp() {
    // The machine's /tmp must be bound to a second place before the empty file system covers it,
    // or its entries could no longer be reached by path. That place lies in kState, so the private
    // /var/run has to be mounted already.
    const std::string host = std::string(kState) + "/host-tmp";
    mkdir(host.c_str(), 0700);
    check(mount("/tmp", host.c_str(), nullptr, MS_BIND | MS_REC, nullptr), "cannot bind /tmp");
    tmpfs("/tmp", "mode=1777");
    DIR *d = opendir(host.c_str());
    if (d == nullptr)
        die("cannot read /tmp");
    // cppcheck-suppress readdirCalled
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        // Leaving out .uci also keeps the name free for writeScenario, whose mkdir of /tmp/.uci
        // must succeed.
        if (name == "." || name == ".." || name == ".uci")
            continue;
        std::string from = host + "/" + name, to = "/tmp/" + name;
        struct stat st;
        if (lstat(from.c_str(), &st) != 0)
            continue;
        // Links are handled apart because mount follows them: a bind mount would show the target
        // in place of the link.
        if (S_ISLNK(st.st_mode)) {
            // a link is made again, pointing where it points
            char target[PATH_MAX];
            ssize_t n = readlink(from.c_str(), target, sizeof target - 1);
            if (n > 0)
                target[n] = '\0';
            if (n <= 0 || symlink(target, to.c_str()) != 0)
                std::fprintf(stderr, "%s: warning: /tmp/%s is not visible to the command\n", kProg, name.c_str());
            continue;
        }
        // A bind mount needs a target of the same sort, a folder for a folder and a file for
        // anything else. If open fails, close gets -1 and fails too, so both cases leave a nonzero
        // value in made.
        int made = S_ISDIR(st.st_mode) ? mkdir(to.c_str(), 0755) : close(open(to.c_str(), O_CREAT | O_WRONLY, 0600));
        if (made != 0 || mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
            S_ISDIR(st.st_mode) ? rmdir(to.c_str()) : unlink(to.c_str());
            // an entry removed meanwhile by its owner is no loss
            if (lstat(from.c_str(), &st) == 0)
                std::fprintf(stderr, "%s: warning: /tmp/%s is not visible to the command\n", kProg, name.c_str());
        }
    }
    closedir(d);
    // The recursive bind may carry further mounts below it, and a plain unmount refuses such a
    // tree as busy, so it is detached. The entries bound into the new /tmp are mounts of their own
    // and stay.
    check(umount2(host.c_str(), MNT_DETACH), "cannot detach the machine's /tmp");
    rmdir(host.c_str());
}

// Where / is no mount point (a plain chroot) it cannot be made private: a
// mount made here may then show on the machine too. A helper left in the
// machine's namespace tells whether each private folder's memory file
// system shows there; if one does, it is taken away again and the run stops.
struct OutsideView {
    // A pid of -1 means that no helper runs; enterNamespace and stopOutsideView both test for it.
    // ask is the end the runner writes questions to, answer the end it reads replies from.
    pid_t pid = -1;
    int ask = -1, answer = -1;
};

const char *const kPrivateDirs[] = {"/var/run", "/etc/config", "/tmp"};

// Must be called before unshare, since the forked helper stays in the namespace it was born in.
// One byte on the first pipe is a question; the reply on the second is one line of three device
// numbers, with -1 for a folder that cannot be examined.
OutsideView startOutsideView() {
    OutsideView v;
    int q[2], a[2];
    if (pipe2(q, O_CLOEXEC) != 0 || pipe2(a, O_CLOEXEC) != 0)
        die(std::string("pipe: ") + std::strerror(errno));
    v.pid = fork();
    if (v.pid == 0) {
        // The helper has to drop its own copy of the writing end: while it held one, its read
        // would not see the end of the pipe when the runner closes ask, and it would not exit.
        close(q[1]);
        close(a[0]);
        char c;
        // for each question, the device of every private folder as seen here
        while (read(q[0], &c, 1) == 1) {
            std::string devs;
            for (const char *d : kPrivateDirs) {
                struct stat st;
                devs += std::to_string(stat(d, &st) == 0 ? static_cast<long long>(st.st_dev) : -1) + " ";
            }
            if (write(a[1], devs.data(), devs.size()) < 0)
                break;
        }
        _exit(0);
    }
    close(q[0]);
    close(a[1]);
    v.ask = q[1];
    v.answer = a[0];
    return v;
}

std::string askOutside(const OutsideView &v) {
    char buf[256];
    // One read takes the whole reply: three numbers of at most 20 characters, each with a space,
    // come to 63 bytes, well within the buffer. A failed question or reply gives an empty string.
    ssize_t n = write(v.ask, "?", 1) == 1 ? read(v.answer, buf, sizeof buf) : -1;
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

void stopOutsideView(OutsideView &v) {
    if (v.pid < 0)
        return;
    // Closing ask ends the helper's read loop, so it must come before waitpid, which would
    // otherwise wait for a helper that is still waiting for questions.
    close(v.ask);
    close(v.answer);
    waitpid(v.pid, nullptr, 0);
    v.pid = -1;
}

// the mount points this process sees (none without /proc)
std::vector<std::string> mountPoints() {
    std::vector<std::string> points;
    std::ifstream info("/proc/self/mountinfo");
    std::string line;
    while (std::getline(info, line)) {
        std::istringstream f(line);
        std::string id, parent, dev, root, point;
        // The fifth field of a mountinfo line is the mount point; the four before it are read just
        // to get past them.
        if (f >> id >> parent >> dev >> root >> point)
            points.push_back(point);
    }
    return points;
}

// The order matters: /var/run comes first because kState lies in it, and privateTmp parks the
// machine's /tmp there.
void mountPrivateDirs() {
    tmpfs("/var/run", "mode=0755");
    mkdirs(kState);
    tmpfs("/etc/config", "mode=0755");
    privateTmp();
}

// The runner enters the namespace itself, so that the daemon, the command
// and the runner see the same private files.
void enterNamespace() {
    // The ids are taken before unshare, because in a new user namespace without a map the process
    // sees the overflow ids instead of its own.
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (uid != 0) {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) < 0)
            die(std::string("needs root, or user namespaces to be allowed: ") + std::strerror(errno));
        // The kernel lets an unprivileged process write gid_map only after setgroups is denied, so
        // this line must stay ahead of it. The map "0 1000 1" makes user 1000 outside root inside,
        // for that one id, which is what allows the mounts that follow.
        writeFile("/proc/self/setgroups", "deny");
        writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
        writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
        check(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), "cannot make mounts private");
        mountPrivateDirs();
        return;
    }
    // a plain chroot: no mount at /
    std::vector<std::string> points = mountPoints();
    OutsideView outside;
    std::string before;
    // Without /proc the list is empty, so the helper is started in that case too. The first answer
    // has to be taken before the private mounts exist, as it is what the second is compared with.
    if (std::find(points.begin(), points.end(), "/") == points.end()) {
        outside = startOutsideView();
        before = askOutside(outside);
    }
    check(unshare(CLONE_NEWNS), "cannot make a mount namespace");
    bool look = false;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        // EINVAL is how mount reports that / is no mount point. Other errors are final, since
        // carrying on would leave the mounts shared.
        if (errno != EINVAL)
            die(std::string("cannot make mounts private: ") + std::strerror(errno));
        // / is no mount point: make private each mount that is one, the
        // same ones as before the namespace
        for (const std::string &point : points)
            mount(nullptr, point.c_str(), nullptr, MS_REC | MS_PRIVATE, nullptr);
        look = true;
    }
    mountPrivateDirs();
    // If the helper sees another device under one of the three folders than before, a private
    // mount has spread to the machine. With no helper to ask there is no proof that it has not, so
    // that counts as shown too.
    bool shown = look && (outside.pid < 0 || askOutside(outside) != before);
    stopOutsideView(outside);
    if (shown) {
        // Because these mounts are shared with the machine, unmounting them here takes them away
        // there as well, which must happen before the runner gives up.
        for (const char *d : kPrivateDirs)
            umount2(d, MNT_DETACH);
        die("cannot keep the simulated router's mounts to itself: / is no mount point here and the mount that "
            "holds it is shared with the machine; run in a container or VM, or chroot into a private mount point "
            "(mount --bind DIR DIR && mount --make-private DIR)");
    }
}

// Must run after enterNamespace: the same paths would otherwise name the machine's own
// configuration and saved changes. The driver's table goes to kState, and the command later learns
// its path from the environment.
void writeScenario(const sim::Scenario &sc) {
    for (auto &cfg : sc.configs)
        if (!writeFile("/etc/config/" + cfg.first, cfg.second))
            die("cannot write configuration " + cfg.first);
    // Makes a folder where a configuration file would be expected; describeFile reports such a
    // path as a folder.
    for (auto &dir : sc.configDirs)
        mkdir(("/etc/config/" + dir).c_str(), 0755);
    check(mkdir("/tmp/.uci", 0700), "cannot make /tmp/.uci");
    for (auto &ch : sc.changes)
        if (!writeFile("/tmp/.uci/" + ch.first, ch.second))
            die("cannot write saved changes " + ch.first);
    std::ostringstream table;
    for (auto &drv : sc.driver) {
        char word[16];
        // Eight hex digits with leading zeros, so 0x1f becomes "0000001f"; with the NUL that takes
        // 9 of the 16 bytes.
        std::snprintf(word, sizeof word, "%08x", drv.second);
        table << drv.first << " " << word << "\n";
    }
    writeFile(std::string(kState) + "/driver.tab", table.str());
}

volatile sig_atomic_t dummy;
void noop(int) {
    dummy = 1;
}

int usage() {
    std::fprintf(stderr,
                 "usage: %s [--timeout SEC] [--report FILE] [--driver SO] [--emulator \"CMD ARGS\"] "
                 "[--socket PATH] [--signal SIG@MS] [--close-stdin] [--close-stdout] [--close-stderr] [--no-preload] "
                 "[--trace[=FILE]] [--kernel \"MACHINE RELEASE [BITS]\"] [--no-inet] SCENARIO -- COMMAND [ARG...]\n",
                 kProg);
    return 125;
}

// "TERM@1000": the signal and its delay in milliseconds
bool parseSignal(const std::string &s, int *sig, int *ms) {
    size_t at = s.find('@');
    if (at == std::string::npos)
        return false;
    std::string name = s.substr(0, at);
    const struct {
        const char *name;
        int sig;
    } names[] = {{"TERM", SIGTERM}, {"INT", SIGINT}, {"HUP", SIGHUP}, {"KILL", SIGKILL}, {"USR1", SIGUSR1}};
    *sig = 0;
    for (auto &n : names)
        if (name == n.name || name == std::string("SIG") + n.name)
            *sig = n.sig;
    char *end = nullptr;
    long v = std::strtol(s.c_str() + at + 1, &end, 10);
    *ms = static_cast<int>(v);
    return *sig != 0 && end != s.c_str() + at + 1 && *end == '\0' && v >= 0;
}

long long nowUs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// What the command did as the simulated router saw it: the runner's own
// events, the daemon's and the driver's, each "MICROSECONDS text".
struct Trace {
    // Governs add alone; read appends whatever its file holds, and main calls it just when
    // tracing.
    bool on = false;
    std::string file; // empty: standard error
    std::vector<std::pair<long long, std::string>> events;

    void add(const std::string &what) {
        if (on)
            events.emplace_back(nowUs(), "run: " + what);
    }
    void read(const std::string &path) {
        std::ifstream f(path);
        std::string l;
        while (std::getline(f, l)) {
            size_t sp = l.find(' ');
            // Splits at the first space: "1500 bus: connection" becomes the time 1500 and the text
            // "bus: connection". Lines without a space are dropped.
            if (sp != std::string::npos)
                events.emplace_back(std::atoll(l.c_str()), l.substr(sp + 1));
        }
    }
    // Looks for the phrase anywhere in an event's text, so the phrases errorCause asks for have to
    // stay in step with the words the daemon and the driver write.
    bool has(const std::string &text) const {
        for (auto &e : events)
            if (e.second.find(text) != std::string::npos)
                return true;
        return false;
    }
};

std::string describeFile(const std::string &path) {
    struct stat st;
    // lstat does not follow links, so a link is described itself, not the file it points to.
    if (lstat(path.c_str(), &st) != 0)
        return path + ": none";
    if (S_ISDIR(st.st_mode))
        return path + ": a folder, not a file";
    return path + ": " + std::to_string(st.st_size) + " bytes";
}

// Why an "error", from what the simulated router saw.
std::string errorCause(const Trace &t, const sim::Scenario &sc, const std::string &socketPath, double seconds) {
    std::string cause;
    // The chain follows the probe's path: connection, greeting, lookup, call, driver. The first
    // branch that holds wins, so each later one may take the earlier stages as passed; "no
    // interface object", for instance, is reached only when a lookup was seen.
    if (!t.has("bus: connection")) {
        cause = sc.busMissing ? "no bus daemon at " + socketPath + ": the probe could not connect"
                              : "the probe never connected to the bus at " + socketPath +
                                    " (its command line: one interface name of at most 15 characters; or a probe "
                                    "built for another socket path)";
    } else if (t.has("no greeting") || t.has("after the greeting,") || (sc.helloVersion != 0)) {
        cause = "the daemon's greeting failed or never came";
    } else if (!t.has(": lookup of ")) {
        cause = "the probe asked nothing on the bus: it could not read the configuration (its standard error "
                "says why)";
    } else if (t.has(": answered with ")) {
        cause = "a lookup was not answered as a lookup is";
    } else if (!t.has(": call of ")) {
        cause = "no interface object to ask: the lookups found none the probe could use";
    } else if (t.has("the kernel refused it")) {
        cause = "the driver refused the request (there is no such interface, or its driver does not know the "
                "request)";
    } else if (t.has("status word")) {
        cause = "the driver gave a status word, and the probe still answered error (its standard error says why)";
    } else {
        cause = "the probe ended before it asked the driver";
    }
    // A run of 9.95 s is put down to the bound, one of 9.8 s is not.
    if (seconds >= 9.9)
        cause += "; the probe's own 10 s bound ended the run";
    return cause;
}

double since(const struct timespec &start) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond part may be negative and the sum still holds: from 5.9 s to 7.1 s it is 2 -
    // 0.8 = 1.2.
    return (now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9;
}

} // namespace

int main(int argc, char **argv) {
    double timeoutSec = 30;
    // every path the runner needs is fixed before it enters its namespace
    const std::string dir = selfDir(argv[0]), daemonBin = dir + "/wanprobe-ubusd";
    std::string report, driver = dir + "/libwanprobe-fakedrv.so", emulator, scenarioPath;
    std::string socketPath = hostwire::kDefaultSocket, kernel;
    int signalNo = 0, signalMs = 0;
    bool closeStdin = false, closeStdout = false, closeStderr = false, preload = true, noInet = false;
    Trace trace;
    int i = 1;
    // Stops just past "--", so that i is then the index of the command's first word and the
    // command's own options are not read as the runner's.
    for (; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--") {
            i++;
            break;
        }
        if (a == "--close-stdin" || a == "--close-stdout" || a == "--close-stderr") {
            (a == "--close-stdin" ? closeStdin : a == "--close-stdout" ? closeStdout : closeStderr) = true;
            continue;
        }
        if (a == "--no-preload") {
            preload = false;
            continue;
        }
        if (a == "--no-inet") {
            noInet = true;
            continue;
        }
        if (a == "--trace" || a.rfind("--trace=", 0) == 0) {
            trace.on = true;
            // "--trace=" has 8 characters: "--trace=out" gives the file "out", and plain "--trace"
            // leaves the name empty, which means standard error.
            trace.file = a.size() > 8 ? a.substr(8) : "";
            if (a == "--trace=")
                return usage();
            continue;
        }
        // The options handled below take a value, and this makes sure that a word follows before
        // argv[++i] reads it.
        if (a.rfind("--", 0) == 0 && i + 1 >= argc)
            return usage();
        if (a == "--timeout") {
            const char *v = argv[++i];
            char *end = nullptr;
            timeoutSec = std::strtod(v, &end);
            // Written as a negated range so that "nan" is refused as well: its comparisons are
            // false, and the negation turns that into an error.
            if (end == v || *end != '\0' || !(timeoutSec > 0 && timeoutSec < 1e6))
                die(std::string("--timeout takes a number of seconds above 0, not '") + v + "'");
        } else if (a == "--report")
            report = argv[++i];
        else if (a == "--driver")
            driver = argv[++i];
        else if (a == "--emulator")
            emulator = argv[++i];
        else if (a == "--socket")
            socketPath = argv[++i];
        else if (a == "--kernel")
            kernel = argv[++i];
        else if (a == "--signal") {
            if (!parseSignal(argv[++i], &signalNo, &signalMs))
                return usage();
        } else if (scenarioPath.empty() && a.rfind("--", 0) != 0)
            scenarioPath = a;
        else
            return usage();
    }
    if (scenarioPath.empty() || i >= argc)
        return usage();
    // The daemon makes its socket in the private /var/run. A path elsewhere, or one that climbs
    // out through "/../", would put it on the machine's own file system.
    if (socketPath.rfind("/var/run/", 0) != 0 || socketPath.find("/../") != std::string::npos)
        die("the socket must be under /var/run: " + socketPath);
    std::vector<std::string> command(argv + i, argv + argc);

    sim::Scenario sc;
    std::string err, scenarioText;
    // Read while the path still names the machine's file. The text is kept because the daemon gets
    // a copy written from it inside the namespace.
    if (!sim::loadScenario(scenarioPath, sc, err, &scenarioText))
        die(err);
    if (access(driver.c_str(), R_OK) != 0)
        die("simulated driver not found: " + driver);
    // Made absolute because the loader searches its library folders for an LD_PRELOAD name without
    // a slash, and a relative path would depend on the command's working folder.
    driver = absolute(driver);
    if (!sc.busMissing && access(daemonBin.c_str(), X_OK) != 0)
        die("simulated bus daemon not found: " + daemonBin);
    struct stat st;
    // A mount needs an existing folder to cover, so this must be settled before enterNamespace.
    if (stat("/etc/config", &st) != 0) {
        // the mount point; an empty folder, as on a router without configuration
        if (geteuid() != 0 || (mkdir("/etc/config", 0755) != 0 && errno != EEXIST))
            die("/etc/config is missing and cannot be created (run as root once, or create it)");
    }
    int reportFd = -1;
    // Opened ahead of the namespace, so that a path below /tmp or /var/run reaches the machine's
    // folder; cleanup writes through the descriptor. Close-on-exec keeps it from the daemon and
    // the command.
    if (!report.empty() && (reportFd = open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) < 0)
        die("cannot write " + report + ": " + std::strerror(errno));
    // opened here, where the path names the machine's own folders
    int traceFd = -1;
    if (!trace.file.empty() && (traceFd = open(trace.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) < 0)
        die("cannot write " + trace.file + ": " + std::strerror(errno));

    // Signals are taken synchronously, so that a stop always cleans up.
    sigset_t set, orig;
    sigemptyset(&set);
    // SIGCHLD is in the set so that the command's end wakes the wait loop. A stop signal that
    // arrives during set-up stays pending until that loop takes it.
    for (int s : {SIGCHLD, SIGINT, SIGTERM, SIGHUP})
        sigaddset(&set, s);
    struct sigaction sa {};
    // By default SIGCHLD is ignored, and an ignored signal may be discarded instead of kept
    // pending; with a handler installed it waits for sigtimedwait.
    sa.sa_handler = noop;
    sigaction(SIGCHLD, &sa, nullptr);
    sigprocmask(SIG_BLOCK, &set, &orig);

    enterNamespace();
    writeScenario(sc);
    const std::string state = kState, busLog = state + "/bus.log", driverLog = state + "/driver.log",
                      busTrace = state + "/bus.trace", driverTrace = state + "/driver.trace";
    trace.add("scenario " + scenarioPath + (sc.title.empty() ? "" : ": " + sc.title));
    trace.add("configuration " + describeFile("/etc/config/network_sync") + "; saved changes " +
              describeFile("/tmp/.uci/network_sync"));
    // Above 0 means started and not yet reaped. cleanup captures both by reference and goes by
    // these values, so they must be kept up to date.
    pid_t daemon = -1, child = -1;

    auto cleanup = [&]() {
        if (child > 0) {
            // The negative pid reaches the command's whole process group, so children it started
            // there are stopped with it.
            kill(-child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        if (daemon > 0) {
            kill(daemon, SIGTERM);
            // Gives the daemon up to 200 times 10 ms, about 2 s, to end by itself. Once waitpid
            // has reaped it, the kill with signal 0 below finds no such process and the forced
            // stop is skipped.
            for (int t = 0; t < 200 && waitpid(daemon, nullptr, WNOHANG) == 0; t++)
                usleep(10000);
            if (kill(daemon, 0) == 0) {
                kill(daemon, SIGKILL);
                waitpid(daemon, nullptr, 0);
            }
        }
        // Comes after both processes are stopped, so that the counts are taken from finished logs.
        // Without a bus daemon, daemon_pid is -1.
        if (reportFd >= 0) {
            std::ostringstream r;
            r << "bus_connections " << countLines(busLog, "connect") << "\n"
              << "stray_bytes " << countLines(busLog, "stray") << "\n"
              << "driver_requests " << countLines(driverLog, "") << "\n"
              << "driver_nonzero_bytes " << sumLastFields(driverLog) << "\n"
              << "daemon_pid " << daemon << "\n";
            std::string s = r.str();
            if (write(reportFd, s.data(), s.size()) < 0)
                std::fprintf(stderr, "%s: cannot write the report\n", kProg);
            close(reportFd);
        }
        // the private file systems go with the namespace
    };
    // die leaves through _exit, so the processes have to be stopped first.
    auto fail = [&](const std::string &m) {
        cleanup();
        die(m);
    };

    if (!sc.busMissing) {
        size_t slash = socketPath.rfind('/');
        mkdirs(socketPath.substr(0, slash));
        std::string scenarioCopy = state + "/scenario";
        if (!writeFile(scenarioCopy, scenarioText))
            fail("cannot copy the scenario");
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0)
            fail("pipe");
        daemon = fork();
        if (daemon == 0) {
            // exec keeps the signal mask; without this the daemon would start with SIGTERM
            // blocked, and cleanup's polite stop would not reach it.
            sigprocmask(SIG_SETMASK, &orig, nullptr);
            close(ready[0]);
            int fd = dup(ready[1]); // without close-on-exec
            std::string fdArg = std::to_string(fd);
            std::vector<std::string> args = {daemonBin, "--socket", socketPath,   "--scenario", scenarioCopy,
                                             "--log",   busLog,     "--ready-fd", fdArg};
            if (trace.on)
                args.insert(args.end(), {"--trace", busTrace});
            std::vector<char *> av = sim::execArgv(args);
            execv(av[0], av.data());
            std::fprintf(stderr, "%s: cannot start %s: %s\n", kProg, daemonBin.c_str(), std::strerror(errno));
            _exit(127);
        }
        // With the runner's copy of the writing end closed, a daemon that dies early closes the
        // last one: poll returns, read gives 0, and the failure shows at once instead of after 10
        // s.
        close(ready[1]);
        pollfd p{ready[0], POLLIN, 0};
        char c = 0;
        bool up = poll(&p, 1, 10000) == 1 && read(ready[0], &c, 1) == 1;
        close(ready[0]);
        if (!up)
            fail("the simulated bus daemon did not start");
        trace.add("bus daemon listening at " + socketPath);
    } else {
        trace.add("no bus daemon (the scenario's bus is missing)");
    }

    // With an expected answer for the interface asked, the command's output
    // passes through the runner, which compares it.
    const std::string *expected = nullptr;
    for (auto &e : sc.expect)
        if (e.first == command.back())
            expected = &e.second;
    // and through it when tracing, standard error too
    bool relayOut = expected != nullptr || trace.on, relayErr = trace.on && !closeStderr;
    int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
    if ((relayOut && pipe2(outPipe, O_CLOEXEC) != 0) || (relayErr && pipe2(errPipe, O_CLOEXEC) != 0))
        fail("pipe");
    std::string started;
    for (const std::string &w : command)
        started += (started.empty() ? "" : " ") + w;
    trace.add("command started: " + started);
    child = fork();
    if (child == 0) {
        // Set here and again by the runner after the fork: whichever runs first, the group exists
        // before cleanup could signal it. The second call may fail harmlessly.
        setpgid(0, 0);
        // dup2 gives a copy without close-on-exec, so the command keeps descriptor 1 while the
        // pipe's original ends close at exec.
        if (relayOut)
            dup2(outPipe[1], 1);
        if (relayErr)
            dup2(errPipe[1], 2);
        sigprocmask(SIG_SETMASK, &orig, nullptr);
        // The environment is set in the child alone, so neither the runner nor the daemon is
        // affected by these variables or by the preload.
        setenv("WANPROBE_SIM_DRIVER_TABLE", (state + "/driver.tab").c_str(), 1);
        setenv("WANPROBE_SIM_DRIVER_LOG", driverLog.c_str(), 1);
        if (trace.on)
            setenv("WANPROBE_SIM_TRACE", driverTrace.c_str(), 1);
        if (!kernel.empty())
            setenv("WANPROBE_SIM_KERNEL", kernel.c_str(), 1);
        if (noInet)
            setenv("WANPROBE_SIM_NO_INET", "1", 1);
        std::vector<std::string> full;
        setenv("WANPROBE_SIM_DRIVER", driver.c_str(), 1);
        if (!preload) {
            // the command preloads the driver where it belongs
        } else if (emulator.empty()) {
            setenv("LD_PRELOAD", driver.c_str(), 1);
        } else {
            // preloaded inside the emulated process, not into the emulator
            full = sim::splitWords(emulator);
            // The result reads: the emulator's words, "-E", the preload setting, then the command.
            // The order counts, since what follows the command's name belongs to the command.
            full.push_back("-E");
            full.push_back("LD_PRELOAD=" + driver);
        }
        full.insert(full.end(), command.begin(), command.end());
        std::vector<char *> av = sim::execArgv(full);
        // Closed last, after the pipes are in place, so that the command really finds the
        // descriptor closed even when its output would have been relayed.
        if (closeStdin)
            close(0);
        if (closeStdout)
            close(1);
        if (closeStderr)
            close(2);
        execvp(av[0], av.data());
        std::fprintf(stderr, "%s: cannot run %s: %s\n", kProg, av[0], std::strerror(errno));
        _exit(127);
    }
    setpgid(child, child);
    std::string output, errors;
    std::vector<std::pair<long long, std::string>> errorLines;
    std::thread relay, relayErrors;
    if (relayOut) {
        // The runner must give up its writing end, or the thread's read would not see the end of
        // the output and the join would hang.
        close(outPipe[1]);
        // A thread drains the pipe while the main loop waits; otherwise a command that fills the
        // pipe would block. output belongs to the thread until the join, so it must not be read
        // earlier.
        relay = std::thread([&output, fd = outPipe[0]]() {
            char buf[4096];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
                if (n > 0) {
                    output.append(buf, static_cast<size_t>(n));
                    fwrite(buf, 1, static_cast<size_t>(n), stdout);
                    fflush(stdout);
                }
            close(fd);
        });
    }
    if (relayErr) {
        close(errPipe[1]);
        // The lines go to a list of their own because the main thread may add to trace.events at
        // the same time; they are merged after the join. A line's time is when its newline was
        // read.
        relayErrors = std::thread([&errors, &errorLines, fd = errPipe[0]]() {
            char buf[4096];
            ssize_t n;
            std::string line;
            while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
                if (n > 0) {
                    fwrite(buf, 1, static_cast<size_t>(n), stderr);
                    for (ssize_t k = 0; k < n; k++) {
                        if (buf[k] != '\n') {
                            line += buf[k];
                            continue;
                        }
                        errorLines.emplace_back(nowUs(), "command's standard error: " + line);
                        line.clear();
                    }
                }
            // Text after the last newline would be lost without this.
            if (!line.empty())
                errorLines.emplace_back(nowUs(), "command's standard error: " + line);
            close(fd);
        });
    }

    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    // True from the start when no signal was asked for, so the loop needs no separate case.
    bool signalled = signalNo == 0;
    int status = 125;
    for (;;) {
        int ws = 0;
        pid_t r = waitpid(child, &ws, WNOHANG);
        if (r == child) {
            // Marks the command as reaped, so that cleanup does not signal a process number that
            // may have been given to another process.
            child = -1;
            // Follows the shell's convention: exit 3 stays 3, and an end by signal 9 becomes 137.
            status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
            break;
        }
        double elapsed = since(start);
        if (!signalled && elapsed * 1000 >= signalMs) {
            kill(child, signalNo);
            trace.add(std::string("signal ") + strsignal(signalNo) + " sent to the command");
            signalled = true;
        }
        double left = timeoutSec - elapsed;
        if (left <= 0) {
            trace.add("the command timed out and is stopped");
            std::fprintf(stderr, "%s: command timed out after %g s\n", kProg, timeoutSec);
            status = 124;
            break;
        }
        // Sleeps no longer than to the next due moment: with a 30 s limit, a signal at 1000 ms and
        // 0.2 s gone, left becomes 0.8, split below into 0 s and 800000000 ns.
        if (!signalled && signalMs / 1000.0 - elapsed < left)
            left = signalMs / 1000.0 - elapsed;
        struct timespec wait = {static_cast<time_t>(left), static_cast<long>((left - static_cast<long>(left)) * 1e9)};
        siginfo_t info;
        // Since SIGCHLD is blocked, an end that falls between the waitpid above and this call
        // stays pending and returns at once. SIGCHLD or a time-out simply starts the next round.
        int sig = sigtimedwait(&set, &info, &wait);
        // The command is still running here; child stays set, so cleanup kills it. SIGTERM gives
        // 143.
        if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP) {
            status = 128 + sig;
            break;
        }
    }
    // Taken before cleanup, whose wait for the daemon would otherwise count as the command's time.
    double ran = since(start);
    if (status != 124)
        trace.add("command ended, exit status " + std::to_string(status));
    // Must come before the joins: stopping a command that still runs closes its ends of the pipes,
    // which lets the relay threads finish. It also ends the daemon before its trace is read.
    cleanup();
    if (relay.joinable())
        relay.join();
    if (relayErrors.joinable())
        relayErrors.join();
    if (trace.on) {
        trace.read(busTrace);
        trace.read(driverTrace);
        for (auto &e : errorLines)
            trace.events.emplace_back(e.first, "run: " + e.second);
        // The sources were appended one after another, so they are put in order of time here; a
        // stable sort keeps that appended order for equal times.
        std::stable_sort(trace.events.begin(), trace.events.end(),
                         [](const std::pair<long long, std::string> &a, const std::pair<long long, std::string> &b) {
                             return a.first < b.first;
                         });
        std::string word = output.substr(0, output.find('\n'));
        std::ostringstream text;
        long long t0 = trace.events.empty() ? 0 : trace.events.front().first;
        for (auto &e : trace.events) {
            char at[32];
            // Times are shown from the first event on: with t0 at 1000000, an event at 1500000 is
            // printed as 500.000 ms.
            std::snprintf(at, sizeof at, "%10.3f ms  ", (e.first - t0) / 1000.0);
            text << at << e.second << "\n";
        }
        text << "answer: \"" << word << "\", exit status " << status << "\n";
        if (word == "error")
            text << "cause: " << errorCause(trace, sc, socketPath, ran) << "\n";
        std::string out = text.str();
        FILE *to = traceFd >= 0 ? fdopen(traceFd, "w") : stderr;
        if (to == nullptr || std::fputs(out.c_str(), to) < 0 || std::fflush(to) != 0)
            std::fprintf(stderr, "%s: cannot write the trace to %s\n", kProg, trace.file.c_str());
        if (to != nullptr && to != stderr)
            std::fclose(to);
    }
    if (expected != nullptr) {
        std::string got = output.substr(0, output.find('\n'));
        // The expected word fixes the exit status too: "true" goes with 0, "false" with 1, and
        // other words with 255.
        int want = *expected == "true" ? 0 : *expected == "false" ? 1 : 255;
        // With an expectation the runner's status tells whether it was met, not what the command
        // returned: an expected "false" with status 1 gives 0. Both word and status must agree.
        if (got == *expected && status == want)
            return 0;
        std::fprintf(stderr,
                     "%s: the scenario expects \"%s\" with exit status %d for %s, the command answered \"%s\" "
                     "with %d\n",
                     kProg, expected->c_str(), want, command.back().c_str(), got.c_str(), status);
        return 1;
    }
    return status;
}
