// SPDX-License-Identifier: ISC
// Runs a command inside a simulated router (run --help gives the options):
//   run [OPTIONS] SCENARIO -- COMMAND...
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
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <uci.h>

#include "command_line.h"
#include "decision.h"
#include "events.h"
#include "printable.h"
#include "scenario.h"
#include "trace.h"
#include "wire.h"

namespace {

const char kProg[] = "run";
// the runner's own files, inside the private /var/run
const char kState[] = "/var/run/.wanprobe-sim";
// the runner's status when the scenario's expect lines name other interfaces only
constexpr int kUnchecked = 3;

// The runner's own folder, found before it enters its namespace (where the
// link can name a path outside a chroot); without /proc, from argv[0].
std::string selfDir(const char *argv0) {
    char buf[PATH_MAX];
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

// One line: whatever bytes of a scenario it names stay inside it.
void say(const std::string &m) {
    std::fprintf(stderr, "%s: %s\n", kProg, sim::printable(m).c_str());
}

[[noreturn]] void die(const std::string &m) {
    say(m);
    _exit(125);
}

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
        if (name == "." || name == ".." || name == ".uci")
            continue;
        std::string from = host + "/" + name, to = "/tmp/" + name;
        struct stat st;
        if (lstat(from.c_str(), &st) != 0)
            continue;
        if (S_ISLNK(st.st_mode)) {
            // a link is made again, pointing where it points
            char target[PATH_MAX];
            ssize_t n = readlink(from.c_str(), target, sizeof target - 1);
            if (n > 0)
                target[n] = '\0';
            // and keeps its owner, so that the kernel's rule on links in a
            // shared folder still holds for it; one it cannot keep is left out
            bool made = n > 0 && symlink(target, to.c_str()) == 0;
            if (made && lchown(to.c_str(), st.st_uid, st.st_gid) != 0) {
                unlink(to.c_str());
                made = false;
            }
            if (!made)
                say("warning: /tmp/" + name + " is not visible to the command");
            continue;
        }
        int made = S_ISDIR(st.st_mode) ? mkdir(to.c_str(), 0755) : close(open(to.c_str(), O_CREAT | O_WRONLY, 0600));
        if (made != 0 || mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
            S_ISDIR(st.st_mode) ? rmdir(to.c_str()) : unlink(to.c_str());
            // an entry removed meanwhile by its owner is no loss
            if (lstat(from.c_str(), &st) == 0)
                say("warning: /tmp/" + name + " is not visible to the command");
        }
    }
    closedir(d);
    check(umount2(host.c_str(), MNT_DETACH), "cannot detach the machine's /tmp");
    rmdir(host.c_str());
}

// Where / is no mount point (a plain chroot) it cannot be made private: a
// mount made here may then show on the machine too. A helper left in the
// machine's namespace tells whether each private folder's memory file
// system shows there; if one does, it is taken away again and the run stops.
struct OutsideView {
    pid_t pid = -1;
    int ask = -1, answer = -1;
};

const char *const kPrivateDirs[] = {"/var/run", "/etc/config", "/tmp"};

OutsideView startOutsideView() {
    OutsideView v;
    int q[2], a[2];
    if (pipe2(q, O_CLOEXEC) != 0 || pipe2(a, O_CLOEXEC) != 0)
        die(std::string("pipe: ") + std::strerror(errno));
    v.pid = fork();
    if (v.pid == 0) {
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
    ssize_t n = write(v.ask, "?", 1) == 1 ? read(v.answer, buf, sizeof buf) : -1;
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

void stopOutsideView(OutsideView &v) {
    if (v.pid < 0)
        return;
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
        if (f >> id >> parent >> dev >> root >> point)
            points.push_back(point);
    }
    return points;
}

void mountPrivateDirs() {
    tmpfs("/var/run", "mode=0755");
    mkdirs(kState);
    tmpfs("/etc/config", "mode=0755");
    privateTmp();
}

// The private router's own network: only its loopback, up, so that no
// request for a name the scenario does not play reaches a driver of the
// machine's.
void ownNetwork() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    check(fd, "cannot make a socket for the loopback");
    struct ifreq ifr {};
    std::strcpy(ifr.ifr_name, "lo");
    check(ioctl(fd, SIOCGIFFLAGS, &ifr), "cannot read the loopback's flags");
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    check(ioctl(fd, SIOCSIFFLAGS, &ifr), "cannot bring the loopback up");
    close(fd);
}

// The runner enters the namespaces itself, so that the daemon, the command
// and the runner see the same private files and network.
void enterNamespace() {
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (uid != 0) {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) < 0)
            die(std::string("needs root, or user namespaces to be allowed: ") + std::strerror(errno));
        writeFile("/proc/self/setgroups", "deny");
        writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
        writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
        check(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), "cannot make mounts private");
        mountPrivateDirs();
        ownNetwork();
        return;
    }
    // a plain chroot: no mount at /
    std::vector<std::string> points = mountPoints();
    OutsideView outside;
    std::string before;
    if (std::find(points.begin(), points.end(), "/") == points.end()) {
        outside = startOutsideView();
        before = askOutside(outside);
    }
    check(unshare(CLONE_NEWNS | CLONE_NEWNET), "cannot make a mount and a network namespace");
    ownNetwork();
    bool look = false;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        if (errno != EINVAL)
            die(std::string("cannot make mounts private: ") + std::strerror(errno));
        // / is no mount point: make private each mount that is one, the
        // same ones as before the namespace
        for (const std::string &point : points)
            mount(nullptr, point.c_str(), nullptr, MS_REC | MS_PRIVATE, nullptr);
        look = true;
    }
    mountPrivateDirs();
    bool shown = look && (outside.pid < 0 || askOutside(outside) != before);
    stopOutsideView(outside);
    if (shown) {
        for (const char *d : kPrivateDirs)
            umount2(d, MNT_DETACH);
        die("cannot keep the simulated router's mounts to itself: / is no mount point here and the mount that "
            "holds it is shared with the machine; run in a container or VM, or chroot into a private mount point "
            "(mount --bind DIR DIR && mount --make-private DIR)");
    }
}

// A folder the runner mounted, opened once: the scenario's files are made
// relative to it, never through a path that could lead elsewhere.
int openFolder(const char *path) {
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    check(fd, std::string("cannot open ") + path);
    return fd;
}

void writeScenario(const sim::Scenario &sc) {
    check(mkdir("/tmp/.uci", 0700), "cannot make /tmp/.uci");
    int config = openFolder("/etc/config"), changes = openFolder("/tmp/.uci");
    std::string error;
    if (!sim::writeScenarioFiles(sc, config, changes, error))
        die("cannot put the scenario in place: " + error);
    close(config);
    close(changes);
    std::ostringstream table;
    for (auto &drv : sc.driver) {
        char word[16];
        std::snprintf(word, sizeof word, "%08x", drv.word);
        table << drv.name << " " << word << " " << drv.error << "\n";
    }
    writeFile(std::string(kState) + "/driver.tab", table.str());
}

// A file the run leaves behind (--report, --trace=FILE): its folder is
// opened before the namespace, a link or anything but a regular file in its
// place is refused, and it is written whole at the end, to a temporary file
// of mode 0600 beside it that is then renamed over it.
// The first link on the way to path that neither root nor this user owns,
// as the kernel's protected_symlinks rule refuses one in a shared folder
// (and a machine may not have that rule): "" when there is none. Each link
// is followed as the kernel follows it, at most 40.
std::string foreignLink(const std::string &path) {
    char cwd[PATH_MAX];
    std::string rest = path, at = "/";
    if (path.empty() || path[0] != '/')
        rest = std::string(getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".") + "/" + path;
    for (int links = 0; !rest.empty() && links <= 40;) {
        size_t slash = rest.find('/');
        std::string name = rest.substr(0, slash);
        rest = slash == std::string::npos ? "" : rest.substr(slash + 1);
        if (name.empty() || name == ".")
            continue;
        if (name == "..") {
            at = at.size() > 1 ? at.substr(0, std::max<size_t>(1, at.rfind('/'))) : at;
            continue;
        }
        std::string next = at == "/" ? "/" + name : at + "/" + name;
        struct stat st;
        if (lstat(next.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            at = next;
            continue;
        }
        if (st.st_uid != 0 && st.st_uid != geteuid())
            return next + ", a link of user " + std::to_string(st.st_uid);
        char target[PATH_MAX];
        ssize_t n = readlink(next.c_str(), target, sizeof target - 1);
        if (n < 0)
            return "";
        target[n] = '\0';
        rest = std::string(target) + (rest.empty() ? "" : "/" + rest);
        if (target[0] == '/')
            at = "/";
        links++;
    }
    return "";
}

struct OutputFile {
    std::string path, base;
    int folder = -1;

    void prepare(const std::string &p, const char *option) {
        path = p;
        size_t slash = p.rfind('/');
        std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
        base = slash == std::string::npos ? p : p.substr(slash + 1);
        if (base.empty() || base == "." || base == "..")
            die(std::string(option) + " needs a file name, not '" + p + "'");
        std::string link = foreignLink(dir);
        if (!link.empty())
            die("refused: " + p + " is reached through " + link + ", neither root nor the user who runs");
        folder = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder < 0)
            die("cannot write " + p + ": " + std::strerror(errno));
        struct stat st;
        if (fstatat(folder, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
            die("refused: " + p + " is " + (S_ISLNK(st.st_mode) ? "a symbolic link" : "not a regular file"));
    }

    // through a temporary file of a name no one can guess, made anew
    bool write(const std::string &text) const {
        std::string tmp;
        bool made = false;
        for (int tries = 0; !made && tries < 16; tries++) {
            unsigned char r[8];
            if (getrandom(r, sizeof r, 0) != static_cast<ssize_t>(sizeof r))
                return false;
            char hex[17];
            for (size_t i = 0; i < sizeof r; i++)
                std::snprintf(hex + 2 * i, 3, "%02x", r[i]);
            tmp = "." + base + "." + hex + ".tmp";
            made = sim::createFile(folder, tmp, text, 0600);
            if (!made && errno != EEXIST)
                return false;
        }
        if (!made)
            return false;
        if (renameat(folder, tmp.c_str(), folder, base.c_str()) == 0)
            return true;
        int err = errno;
        unlinkat(folder, tmp.c_str(), 0);
        errno = err;
        return false;
    }
};

volatile sig_atomic_t dummy;
void noop(int) {
    dummy = 1;
}

// While the scenario is read, the run's time limit ends the runner at once:
// nothing is set up yet that needs undoing.
char readingTimedOut[128];
void onReadingTimedOut(int) {
    if (write(2, readingTimedOut, std::strlen(readingTimedOut)) < 0) {
        // the status says it
    }
    _exit(124);
}

void limitReading(double seconds) {
    std::snprintf(readingTimedOut, sizeof readingTimedOut, "run: timed out after %g s while the scenario was read\n",
                  seconds);
    struct sigaction sa {};
    sa.sa_handler = seconds > 0 ? onReadingTimedOut : SIG_DFL;
    sigaction(SIGALRM, &sa, nullptr);
    struct itimerval t {};
    t.it_value.tv_sec = static_cast<time_t>(seconds);
    t.it_value.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(t.it_value.tv_sec)) * 1e6);
    setitimer(ITIMER_REAL, &t, nullptr);
}

const char kUsage[] =
    "usage: run [--timeout SEC] [--report FILE] [--driver SO] [--emulator \"CMD ARGS\"] [--socket PATH]\n"
    "           [--signal SIG@MS] [--close-stdin] [--close-stdout] [--close-stderr] [--no-preload]\n"
    "           [--command-status]\n"
    "           [--trace[=FILE]] [--kernel \"MACHINE RELEASE [BITS]\"] [--no-inet] SCENARIO -- COMMAND [ARG...]\n"
    "Runs COMMAND inside the simulated router that SCENARIO describes; exits with COMMAND's status\n"
    "(124 timed out, 125 the case could not be set up; with an expect line for the interface asked,\n"
    "0 as expected and 1 not; 3 when the scenario expects answers for other interfaces only;\n"
    "125 also when the report or the trace cannot be written;\n"
    "--command-status: COMMAND's status, whatever the scenario expects).\n";

int usage() {
    std::fputs(kUsage, stderr);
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
    return *sig != 0 && end != s.c_str() + at + 1 && *end == '\0' && v >= 0 && v <= 86400000;
}

long long nowUs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

struct Options {
    double timeoutSec = 30;
    std::string report, driver, emulator, scenarioPath, socketPath = hostwire::kDefaultSocket, kernel;
    bool trace = false;
    std::string traceFile; // empty: standard error
    int signalNo = 0, signalMs = 0;
    bool closeStdin = false, closeStdout = false, closeStderr = false, preload = true, noInet = false;
    bool commandStatus = false; // the command's exit status, whatever the scenario expects
    std::vector<std::string> command;
};

// An option that takes a value: the value, or a stop naming the option.
const char *valueOf(int argc, char **argv, int &i) {
    if (i + 1 >= argc)
        die(std::string(argv[i]) + " needs a value; run --help gives the usage");
    return argv[++i];
}

// The options; -1 to go on, else the exit status.
int parseOptions(int argc, char **argv, Options &o) {
    int i = 1;
    for (; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--") {
            i++;
            break;
        }
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--close-stdin" || a == "--close-stdout" || a == "--close-stderr")
            (a == "--close-stdin" ? o.closeStdin : a == "--close-stdout" ? o.closeStdout : o.closeStderr) = true;
        else if (a == "--no-preload")
            o.preload = false;
        else if (a == "--no-inet")
            o.noInet = true;
        else if (a == "--command-status")
            o.commandStatus = true;
        else if (a == "--trace" || a.rfind("--trace=", 0) == 0) {
            o.trace = true;
            o.traceFile = a.size() > 8 ? a.substr(8) : "";
            if (a == "--trace=")
                die("--trace= needs a file name; run --help gives the usage");
        } else if (a == "--timeout") {
            const char *v = valueOf(argc, argv, i);
            char *end = nullptr;
            o.timeoutSec = std::strtod(v, &end);
            if (end == v || *end != '\0' || !(o.timeoutSec > 0 && o.timeoutSec < 1e6))
                die(std::string("--timeout takes a number of seconds above 0, not '") + v + "'");
        } else if (a == "--report")
            o.report = valueOf(argc, argv, i);
        else if (a == "--driver")
            o.driver = valueOf(argc, argv, i);
        else if (a == "--emulator")
            o.emulator = valueOf(argc, argv, i);
        else if (a == "--socket")
            o.socketPath = valueOf(argc, argv, i);
        else if (a == "--kernel")
            o.kernel = valueOf(argc, argv, i);
        else if (a == "--signal") {
            const char *v = valueOf(argc, argv, i);
            if (!parseSignal(v, &o.signalNo, &o.signalMs))
                die(std::string("--signal takes SIG@MS (TERM, INT, HUP, KILL or USR1), not '") + v + "'");
        } else if (a.size() > 1 && a[0] == '-')
            die("unknown option '" + a + "'; run --help gives the usage");
        else if (o.scenarioPath.empty())
            o.scenarioPath = a;
        else
            die("one scenario only, then -- and the command: '" + a + "'; run --help gives the usage");
    }
    if (o.scenarioPath.empty() || i >= argc)
        return usage();
    if (o.socketPath.rfind("/var/run/", 0) != 0 || o.socketPath.find("/../") != std::string::npos)
        die("the socket must be under /var/run: " + o.socketPath);
    o.command.assign(argv + i, argv + argc);
    return -1;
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
    return (now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9;
}

// Copies what the command writes to fd into `into` and onto `to`; with
// lines, each line also becomes a trace event.
void relay(int fd, FILE *to, std::string *into, std::vector<std::pair<long long, std::string>> *lines) {
    char buf[4096];
    ssize_t n;
    std::string line;
    while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        if (n <= 0)
            continue;
        fwrite(buf, 1, static_cast<size_t>(n), to);
        fflush(to);
        if (into != nullptr)
            into->append(buf, static_cast<size_t>(n));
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
sim::WanType readWanType() {
    sim::WanType wt;
    const char conf[] = "/etc/config/network_sync";
    struct stat st;
    bool file = stat(conf, &st) == 0 && S_ISREG(st.st_mode);
    uci_context *ctx = uci_alloc_context();
    if (ctx == nullptr) {
        wt.state = sim::WanType::UNREADABLE;
        wt.text = "uci: Out of memory";
        return wt;
    }
    uci_ptr ptr{};
    char key[] = "network_sync.wan.wan_type";
    if (uci_lookup_ptr(ctx, &ptr, key, true) != UCI_OK || !file) {
        wt.state = sim::WanType::UNREADABLE;
        std::string said = uciMessage(ctx);
        wt.text = file ? said : std::string("no file ") + conf + " (" + said + ")";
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

// One run: the router set up, its daemon, the command, what they did.
class Run {
  public:
    explicit Run(Options &o) : o_(o) { clock_gettime(CLOCK_MONOTONIC, &start_); }

    int main(const std::string &dir) {
        const std::string daemonBin = dir + "/wanprobe-ubusd";
        prepare(daemonBin);
        enterNamespace();
        writeScenario(sc_);
        if (trace_.on)
            wanType_ = readWanType();
        trace_.add("scenario " + o_.scenarioPath + (sc_.title.empty() ? "" : ": " + sc_.title));
        trace_.add("configuration " + describeFile("/etc/config/network_sync") + "; saved changes " +
                   describeFile("/tmp/.uci/network_sync"));
        if (sc_.busMissing)
            trace_.add("no bus daemon (the scenario's bus is missing)");
        else
            startDaemon(daemonBin);
        startCommand();
        int status = wait();
        cleanup();
        joinRelays();
        if (trace_.on)
            writeTrace(status);
        int v = verdict(status);
        // a run whose report or trace is lost is no run to go by
        return outputLost_ ? 125 : v;
    }

  private:
    Options &o_;
    sim::Scenario sc_;
    std::string scenarioText_;
    struct timespec start_; // the time limit counts from here
    sigset_t set_{}, orig_{};
    sim::Trace trace_;
    OutputFile report_, traceOut_;
    bool outputLost_ = false; // the report or the trace could not be written
    pid_t daemon_ = -1, child_ = -1;
    double ran_ = 0;
    const std::string *expected_ = nullptr;
    bool unchecked_ = false; // the scenario has expect lines, none for the interface asked
    sim::WanType wanType_;
    std::string output_;
    std::vector<std::pair<long long, std::string>> errorLines_;
    std::thread relayOut_, relayErr_;
    const std::string state_ = kState, busLog_ = state_ + "/bus.log", driverLog_ = state_ + "/driver.log",
                      busTrace_ = state_ + "/bus.trace", driverTrace_ = state_ + "/driver.trace";

    [[noreturn]] void fail(const std::string &m) {
        cleanup();
        die(m);
    }

    double left() const { return o_.timeoutSec - since(start_); }

    [[noreturn]] void timedOut(const char *during) {
        cleanup();
        say(std::string("timed out after ") + std::to_string(o_.timeoutSec) + " s " + during);
        _exit(124);
    }

    // Everything that can be checked before the namespace, with the
    // machine's own paths.
    void prepare(const std::string &daemonBin) {
        trace_.on = o_.trace;
        std::string err;
        limitReading(left());
        bool read = sim::loadScenario(o_.scenarioPath, sc_, err, &scenarioText_);
        limitReading(0);
        if (!read)
            die(err);
        if (left() <= 0)
            timedOut("while the scenario was read");
        if (access(o_.driver.c_str(), R_OK) != 0)
            die("simulated driver not found: " + o_.driver);
        o_.driver = absolute(o_.driver);
        if (!sc_.busMissing && access(daemonBin.c_str(), X_OK) != 0)
            die("simulated bus daemon not found: " + daemonBin);
        struct stat st;
        if (stat("/etc/config", &st) != 0) {
            // the mount point; an empty folder, as on a router without configuration
            if (geteuid() != 0 || (mkdir("/etc/config", 0755) != 0 && errno != EEXIST))
                die("/etc/config is missing and cannot be created (run as root once, or create it)");
        }
        if (!o_.report.empty())
            report_.prepare(o_.report, "--report");
        if (!o_.traceFile.empty())
            traceOut_.prepare(o_.traceFile, "--trace=");
        // Signals are taken synchronously, so that a stop always cleans up.
        sigemptyset(&set_);
        for (int s : {SIGCHLD, SIGINT, SIGTERM, SIGHUP})
            sigaddset(&set_, s);
        struct sigaction sa {};
        sa.sa_handler = noop;
        sigaction(SIGCHLD, &sa, nullptr);
        sigprocmask(SIG_BLOCK, &set_, &orig_);
    }

    void startDaemon(const std::string &daemonBin) {
        size_t slash = o_.socketPath.rfind('/');
        mkdirs(o_.socketPath.substr(0, slash));
        std::string scenarioCopy = state_ + "/scenario";
        if (!writeFile(scenarioCopy, scenarioText_))
            fail("cannot copy the scenario");
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0)
            fail("pipe");
        daemon_ = fork();
        if (daemon_ == 0) {
            sigprocmask(SIG_SETMASK, &orig_, nullptr);
            close(ready[0]);
            int fd = dup(ready[1]); // without close-on-exec
            std::string fdArg = std::to_string(fd);
            std::vector<std::string> args = {daemonBin, "--socket", o_.socketPath, "--scenario", scenarioCopy,
                                             "--log",   busLog_,    "--ready-fd",  fdArg};
            if (trace_.on)
                args.insert(args.end(), {"--trace", busTrace_});
            std::vector<char *> av = sim::execArgv(args);
            execv(av[0], av.data());
            say("cannot start " + daemonBin + ": " + std::strerror(errno));
            _exit(127);
        }
        close(ready[1]);
        pollfd p{ready[0], POLLIN, 0};
        char c = 0;
        double wait = std::min(10.0, left());
        bool up = wait > 0 && poll(&p, 1, static_cast<int>(wait * 1000)) == 1 && read(ready[0], &c, 1) == 1;
        close(ready[0]);
        if (!up && left() <= 0)
            timedOut("while the simulated bus daemon started");
        if (!up)
            fail("the simulated bus daemon did not start");
        trace_.add("bus daemon listening at " + o_.socketPath);
    }

    // The command's environment and argument vector, in the child.
    [[noreturn]] void execCommand() {
        setenv("WANPROBE_SIM_DRIVER_TABLE", (state_ + "/driver.tab").c_str(), 1);
        setenv("WANPROBE_SIM_DRIVER_LOG", driverLog_.c_str(), 1);
        if (trace_.on)
            setenv("WANPROBE_SIM_TRACE", driverTrace_.c_str(), 1);
        if (!o_.kernel.empty())
            setenv("WANPROBE_SIM_KERNEL", o_.kernel.c_str(), 1);
        if (o_.noInet)
            setenv("WANPROBE_SIM_NO_INET", "1", 1);
        std::vector<std::string> full;
        setenv("WANPROBE_SIM_DRIVER", o_.driver.c_str(), 1);
        if (!o_.preload) {
            // the command preloads the driver where it belongs
        } else if (o_.emulator.empty()) {
            setenv("LD_PRELOAD", o_.driver.c_str(), 1);
        } else {
            // preloaded inside the emulated process, not into the emulator
            full = sim::splitWords(o_.emulator);
            full.push_back("-E");
            full.push_back("LD_PRELOAD=" + o_.driver);
        }
        full.insert(full.end(), o_.command.begin(), o_.command.end());
        std::vector<char *> av = sim::execArgv(full);
        if (o_.closeStdin)
            close(0);
        if (o_.closeStdout)
            close(1);
        if (o_.closeStderr)
            close(2);
        execvp(av[0], av.data());
        say(std::string("cannot run ") + av[0] + ": " + std::strerror(errno));
        _exit(127);
    }

    void startCommand() {
        // With an expected answer for the interface asked, the command's
        // output passes through the runner, which compares it; and through
        // it when tracing, standard error too.
        for (auto &e : sc_.expect)
            if (e.iface == o_.command.back() && !o_.commandStatus)
                expected_ = &e.word;
        unchecked_ = expected_ == nullptr && !sc_.expect.empty() && !o_.commandStatus;
        bool relayOut = expected_ != nullptr || trace_.on, relayErr = trace_.on && !o_.closeStderr;
        int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
        if ((relayOut && pipe2(outPipe, O_CLOEXEC) != 0) || (relayErr && pipe2(errPipe, O_CLOEXEC) != 0))
            fail("pipe");
        std::string started;
        for (const std::string &w : o_.command)
            started += (started.empty() ? "" : " ") + w;
        trace_.add("command started: " + started);
        child_ = fork();
        if (child_ == 0) {
            setpgid(0, 0);
            if (relayOut)
                dup2(outPipe[1], 1);
            if (relayErr)
                dup2(errPipe[1], 2);
            sigprocmask(SIG_SETMASK, &orig_, nullptr);
            execCommand();
        }
        setpgid(child_, child_);
        if (relayOut) {
            close(outPipe[1]);
            relayOut_ = std::thread(relay, outPipe[0], stdout, &output_, nullptr);
        }
        if (relayErr) {
            close(errPipe[1]);
            relayErr_ = std::thread(relay, errPipe[0], stderr, nullptr, &errorLines_);
        }
    }

    // Until the command ends, times out or the runner is told to stop.
    int wait() {
        struct timespec start;
        clock_gettime(CLOCK_MONOTONIC, &start);
        bool signalled = o_.signalNo == 0;
        int status = 125;
        for (;;) {
            int ws = 0;
            if (waitpid(child_, &ws, WNOHANG) == child_) {
                child_ = -1;
                status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
                break;
            }
            double elapsed = since(start);
            if (!signalled && elapsed * 1000 >= o_.signalMs) {
                kill(child_, o_.signalNo);
                trace_.add(std::string("signal ") + strsignal(o_.signalNo) + " sent to the command");
                signalled = true;
            }
            double rest = left();
            if (rest <= 0) {
                trace_.add("the command timed out and is stopped");
                std::fprintf(stderr, "%s: command timed out after %g s\n", kProg, o_.timeoutSec);
                status = 124;
                break;
            }
            if (!signalled && o_.signalMs / 1000.0 - elapsed < rest)
                rest = o_.signalMs / 1000.0 - elapsed;
            struct timespec wait = {static_cast<time_t>(rest),
                                    static_cast<long>((rest - static_cast<long>(rest)) * 1e9)};
            siginfo_t info;
            int sig = sigtimedwait(&set_, &info, &wait);
            if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP) {
                status = 128 + sig;
                break;
            }
        }
        ran_ = since(start);
        if (status != 124)
            trace_.add("command ended, exit status " + std::to_string(status));
        return status;
    }

    void stopDaemon() {
        kill(daemon_, SIGTERM);
        for (int t = 0; t < 200 && waitpid(daemon_, nullptr, WNOHANG) == 0; t++)
            usleep(10000);
        if (kill(daemon_, 0) == 0) {
            kill(daemon_, SIGKILL);
            waitpid(daemon_, nullptr, 0);
        }
    }

    // Stops what still runs and writes the report; the private file
    // systems go with the namespace.
    void cleanup() {
        if (child_ > 0) {
            kill(-child_, SIGKILL);
            waitpid(child_, nullptr, 0);
            child_ = -1;
        }
        if (daemon_ > 0)
            stopDaemon();
        if (report_.folder < 0)
            return;
        std::ostringstream r;
        r << "bus_connections " << countLines(busLog_, "connect") << "\n"
          << "stray_bytes " << countLines(busLog_, "stray") << "\n"
          << "driver_requests " << countLines(driverLog_, "") << "\n"
          << "driver_nonzero_bytes " << sumLastFields(driverLog_) << "\n"
          << "daemon_pid " << daemon_ << "\n";
        if (!report_.write(r.str())) {
            say("cannot write the report " + report_.path + ": " + std::strerror(errno));
            outputLost_ = true;
        }
        close(report_.folder);
        report_.folder = -1;
    }

    void joinRelays() {
        if (relayOut_.joinable())
            relayOut_.join();
        if (relayErr_.joinable())
            relayErr_.join();
    }

    void writeTrace(int status) {
        trace_.read(busTrace_);
        trace_.read(driverTrace_);
        for (auto &e : errorLines_)
            trace_.events.push_back({e.first, "run", "run", "-", sim::printable(e.second)});
        std::stable_sort(trace_.events.begin(), trace_.events.end(),
                         [](const sim::Event &a, const sim::Event &b) { return a.us < b.us; });
        std::string word = output_.substr(0, output_.find('\n'));
        std::ostringstream text;
        long long t0 = trace_.events.empty() ? 0 : trace_.events.front().us;
        for (const sim::Event &e : trace_.events) {
            char at[32];
            std::snprintf(at, sizeof at, "%10.3f ms  ", (e.us - t0) / 1000.0);
            text << at << e.source << ": " << e.text << "\n";
        }
        // the probe's decision as far as the events show it, then what it answered
        for (const std::string &l : sim::decide(sc_, wanType_, trace_, o_.command.back()))
            text << sim::printable(l) << "\n";
        text << "answer: \"" << sim::printable(word) << "\", exit status " << status;
        if (expected_ != nullptr)
            text << (verdictMatches(word, status) ? ", as the scenario expects"
                                                  : ", not the \"" + *expected_ + "\" the scenario expects");
        if (unchecked_)
            text << ", not checked: the scenario expects answers for other interfaces only";
        text << "\n";
        if (word == "error")
            text << "cause: " << sim::errorCause(trace_, sc_, o_.socketPath, ran_) << "\n";
        std::string out = text.str();
        if (traceOut_.folder >= 0 ? !traceOut_.write(out) : std::fputs(out.c_str(), stderr) < 0) {
            say("cannot write the trace to " + (o_.traceFile.empty() ? "standard error" : o_.traceFile) +
                (errno != 0 ? std::string(": ") + std::strerror(errno) : ""));
            outputLost_ = true;
        }
    }

    bool verdictMatches(const std::string &got, int status) const {
        return got == *expected_ && status == sim::statusOf(*expected_);
    }

    int verdict(int status) const {
        if (unchecked_ && status != 124) {
            std::string named;
            for (const auto &e : sc_.expect)
                named += (named.empty() ? "" : ", ") + e.iface;
            say("the scenario expects nothing for " + o_.command.back() + ", only for " + named +
                ": the answer is not checked");
            return kUnchecked;
        }
        if (expected_ == nullptr)
            return status;
        std::string got = output_.substr(0, output_.find('\n'));
        int want = sim::statusOf(*expected_);
        if (verdictMatches(got, status))
            return 0;
        say("the scenario expects \"" + *expected_ + "\" with exit status " + std::to_string(want) + " for " +
            o_.command.back() + ", the command answered \"" + got + "\" with " + std::to_string(status));
        return 1;
    }
};

} // namespace

int main(int argc, char **argv) {
    try {
        Options o;
        // every path the runner needs is fixed before it enters its namespace
        const std::string dir = selfDir(argv[0]);
        o.driver = dir + "/libwanprobe-fakedrv.so";
        int rc = parseOptions(argc, argv, o);
        if (rc >= 0)
            return rc;
        Run run(o);
        return run.main(dir);
    } catch (const std::exception &e) {
        die(std::string("stopped: ") + e.what());
    }
}
