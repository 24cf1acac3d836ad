// Runs a command inside a simulated router:
//   run [--timeout SEC] [--report FILE] [--driver SO] [--emulator "CMD ARGS"] SCENARIO -- COMMAND...
// Puts the scenario's configuration at /etc/config and its bus socket at
// /var/run/ubus.sock in a private mount namespace, preloads the simulated
// driver, and returns COMMAND's exit status. Leaves nothing behind.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "command_line.h"
#include "scenario.h"

namespace {

const char kProg[] = "run";

std::string selfDir() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return ".";
    buf[n] = '\0';
    std::string p(buf);
    return p.substr(0, p.rfind('/'));
}

[[noreturn]] void die(const std::string &m) {
    std::fprintf(stderr, "%s: %s\n", kProg, m.c_str());
    _exit(125);
}

bool writeFile(const std::string &path, const std::string &text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
    return static_cast<bool>(f);
}

int countLines(const std::string &path) {
    std::ifstream f(path);
    std::string l;
    int n = 0;
    while (std::getline(f, l))
        n++;
    return n;
}

int rmEntry(const char *path, const struct stat *, int, struct FTW *) {
    return remove(path);
}

void removeTree(const std::string &dir) {
    nftw(dir.c_str(), rmEntry, 16, FTW_DEPTH | FTW_PHYS);
}

// In the command's child: private mounts over the router's paths.
void enterNamespace(const std::string &tmp) {
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (uid != 0) {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) < 0)
            die(std::string("needs root, or user namespaces to be allowed: ") + std::strerror(errno));
        writeFile("/proc/self/setgroups", "deny");
        writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
        writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    } else if (unshare(CLONE_NEWNS) < 0) {
        die(std::string("cannot make a mount namespace: ") + std::strerror(errno));
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0)
        die(std::string("cannot make mounts private: ") + std::strerror(errno));
    if (mount((tmp + "/config").c_str(), "/etc/config", nullptr, MS_BIND, nullptr) < 0)
        die(std::string("cannot mount /etc/config: ") + std::strerror(errno));
    if (mount((tmp + "/run").c_str(), "/var/run", nullptr, MS_BIND, nullptr) < 0)
        die(std::string("cannot mount /var/run: ") + std::strerror(errno));
}

volatile sig_atomic_t dummy;
void noop(int) {
    dummy = 1;
}

int usage() {
    std::fprintf(stderr,
                 "usage: %s [--timeout SEC] [--report FILE] [--driver SO] [--emulator \"CMD ARGS\"] "
                 "SCENARIO -- COMMAND [ARG...]\n",
                 kProg);
    return 125;
}

} // namespace

int main(int argc, char **argv) {
    double timeoutSec = 30;
    std::string report, driver = selfDir() + "/libwanprobe-fakedrv.so", emulator, scenarioPath;
    int i = 1;
    for (; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--") {
            i++;
            break;
        }
        if (a.rfind("--", 0) == 0 && i + 1 >= argc)
            return usage();
        if (a == "--timeout")
            timeoutSec = std::atof(argv[++i]);
        else if (a == "--report")
            report = argv[++i];
        else if (a == "--driver")
            driver = argv[++i];
        else if (a == "--emulator")
            emulator = argv[++i];
        else if (scenarioPath.empty() && a.rfind("--", 0) != 0)
            scenarioPath = a;
        else
            return usage();
    }
    if (scenarioPath.empty() || i >= argc)
        return usage();
    std::vector<std::string> command(argv + i, argv + argc);

    sim::Scenario sc;
    std::string err;
    if (!sim::loadScenario(scenarioPath, sc, err))
        die(err);
    if (access(driver.c_str(), R_OK) != 0)
        die("simulated driver not found: " + driver);

    struct stat st;
    if (stat("/etc/config", &st) != 0) {
        // the mount point; an empty folder, as on a router without configuration
        if (geteuid() != 0 || (mkdir("/etc/config", 0755) != 0 && errno != EEXIST))
            die("/etc/config is missing and cannot be created (run as root once, or create it)");
    }

    // Signals are taken synchronously, so that a stop always cleans up.
    sigset_t set, orig;
    sigemptyset(&set);
    for (int s : {SIGCHLD, SIGINT, SIGTERM, SIGHUP})
        sigaddset(&set, s);
    struct sigaction sa {};
    sa.sa_handler = noop;
    sigaction(SIGCHLD, &sa, nullptr);
    sigprocmask(SIG_BLOCK, &set, &orig);

    char tmpl[] = "/tmp/wanprobe-sim.XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        die(std::string("mkdtemp: ") + std::strerror(errno));
    std::string tmp = tmpl;
    pid_t daemon = -1, child = -1;
    int status = 125;

    auto cleanup = [&]() {
        if (child > 0) {
            kill(-child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        if (daemon > 0) {
            kill(daemon, SIGTERM);
            for (int t = 0; t < 200 && waitpid(daemon, nullptr, WNOHANG) == 0; t++)
                usleep(10000);
            if (kill(daemon, 0) == 0) {
                kill(daemon, SIGKILL);
                waitpid(daemon, nullptr, 0);
            }
        }
        if (!report.empty()) {
            std::ostringstream r;
            r << "bus_connections " << countLines(tmp + "/state/bus.log") << "\n"
              << "driver_requests " << countLines(tmp + "/state/driver.log") << "\n"
              << "daemon_pid " << daemon << "\n"
              << "tmpdir " << tmp << "\n";
            writeFile(report, r.str());
        }
        removeTree(tmp);
    };
    auto fail = [&](const std::string &m) {
        cleanup();
        die(m);
    };

    for (const char *d : {"/run", "/config", "/state"})
        if (mkdir((tmp + d).c_str(), 0755) != 0)
            fail("cannot create " + tmp + d);
    for (auto &cfg : sc.configs)
        if (!writeFile(tmp + "/config/" + cfg.first, cfg.second))
            fail("cannot write configuration " + cfg.first);
    for (auto &dir : sc.configDirs)
        mkdir((tmp + "/config/" + dir).c_str(), 0755);
    std::ostringstream table;
    for (auto &drv : sc.driver) {
        char word[16];
        std::snprintf(word, sizeof word, "%08x", drv.second);
        table << drv.first << " " << word << "\n";
    }
    writeFile(tmp + "/state/driver.tab", table.str());

    if (!sc.busMissing) {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0)
            fail("pipe");
        std::string daemonBin = selfDir() + "/wanprobe-ubusd";
        daemon = fork();
        if (daemon == 0) {
            sigprocmask(SIG_SETMASK, &orig, nullptr);
            close(ready[0]);
            int fd = dup(ready[1]); // without close-on-exec
            std::string fdArg = std::to_string(fd);
            execl(daemonBin.c_str(), daemonBin.c_str(), "--socket", (tmp + "/run/ubus.sock").c_str(), "--scenario",
                  scenarioPath.c_str(), "--log", (tmp + "/state/bus.log").c_str(), "--ready-fd", fdArg.c_str(),
                  static_cast<char *>(nullptr));
            std::fprintf(stderr, "%s: cannot start %s: %s\n", kProg, daemonBin.c_str(), std::strerror(errno));
            _exit(127);
        }
        close(ready[1]);
        pollfd p{ready[0], POLLIN, 0};
        char c = 0;
        bool up = poll(&p, 1, 10000) == 1 && read(ready[0], &c, 1) == 1;
        close(ready[0]);
        if (!up)
            fail("the simulated bus daemon did not start");
    }

    child = fork();
    if (child == 0) {
        setpgid(0, 0);
        sigprocmask(SIG_SETMASK, &orig, nullptr);
        enterNamespace(tmp);
        setenv("WANPROBE_SIM_DRIVER_TABLE", (tmp + "/state/driver.tab").c_str(), 1);
        setenv("WANPROBE_SIM_DRIVER_LOG", (tmp + "/state/driver.log").c_str(), 1);
        std::vector<std::string> full;
        if (emulator.empty()) {
            setenv("LD_PRELOAD", driver.c_str(), 1);
        } else {
            // preloaded inside the emulated process, not into the emulator
            full = sim::splitWords(emulator);
            full.push_back("-E");
            full.push_back("LD_PRELOAD=" + driver);
        }
        full.insert(full.end(), command.begin(), command.end());
        std::vector<char *> av = sim::execArgv(full);
        execvp(av[0], av.data());
        std::fprintf(stderr, "%s: cannot run %s: %s\n", kProg, av[0], std::strerror(errno));
        _exit(127);
    }
    setpgid(child, child);

    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    bool stopped = false;
    for (;;) {
        int ws = 0;
        pid_t r = waitpid(child, &ws, WNOHANG);
        if (r == child) {
            child = -1;
            status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
            break;
        }
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        double left = timeoutSec - ((now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9);
        if (left <= 0) {
            std::fprintf(stderr, "%s: command timed out after %g s\n", kProg, timeoutSec);
            status = 124;
            break;
        }
        struct timespec wait = {static_cast<time_t>(left), static_cast<long>((left - static_cast<long>(left)) * 1e9)};
        siginfo_t info;
        int sig = sigtimedwait(&set, &info, &wait);
        if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP) {
            stopped = true;
            status = 128 + sig;
            break;
        }
    }
    cleanup();
    (void)stopped;
    return status;
}
