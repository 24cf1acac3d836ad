// SPDX-License-Identifier: ISC
#include "isolation.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common.h"

namespace runner {

namespace {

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

// A folder the machine lacks gets its mount point in a memory layer over
// its parent, inside the private router: nothing is made on the machine.
void mountPoint(const std::string &parent, const std::string &name, const std::string &hint) {
    const std::string path = parent + "/" + name;
    struct stat st;
    if (stat(path.c_str(), &st) == 0)
        return;
    const std::string upper = std::string(kState) + "/" + name + "-upper",
                      work = std::string(kState) + "/" + name + "-work";
    mkdirs(upper);
    mkdirs(work);
    const std::string layer = "lowerdir=" + parent + ",upperdir=" + upper + ",workdir=" + work;
    if (mount("wanprobe-sim", parent.c_str(), "overlay", MS_NOSUID | MS_NODEV, layer.c_str()) != 0 ||
        mkdir(path.c_str(), 0755) != 0)
        die(path + " is missing, and no private layer over " + parent + " can be made here (" + std::strerror(errno) +
            "): " + hint);
}

void mountPrivateDirs() {
    tmpfs("/var/run", "mode=0755");
    mkdirs(kState);
    mountPoint("/etc", "config", "create the empty folder once (sudo mkdir /etc/config)");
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

// a mount point as the kernel lists it: blanks and backslashes as \NNN
std::string unescaped(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 3), nullptr, 8));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

// A folder of the private router where the machine may lack it and its
// parents: the first one missing made in a memory layer over the
// machine's folder above it, the rest inside that one (a layer over a
// layer over the root's own can pass the kernel's depth).
void privateFolder(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0)
        return;
    const std::string parent = path.substr(0, path.rfind('/'));
    if (stat(parent.c_str(), &st) == 0) {
        mountPoint(parent, path.substr(parent.size() + 1), "create the empty folder once (sudo mkdir -p " + path + ")");
        return;
    }
    privateFolder(parent);
    check(mkdir(path.c_str(), 0755), "cannot make " + path + " in the private router");
}

// The scenario's package database where the router's package manager keeps
// it; a machine's own is hidden, so that a scenario without one has none.
void writePackageDb(const sim::Scenario &sc) {
    for (sim::PackageDb db : {sim::PackageDb::OPKG, sim::PackageDb::APK}) {
        const std::string file = sim::packageDbPath(db), folder = file.substr(0, file.rfind('/'));
        const bool given = sc.hasPackages && sc.packageDb == db;
        struct stat st;
        if (!given && stat(folder.c_str(), &st) != 0)
            continue;
        privateFolder(folder);
        tmpfs(folder.c_str(), "mode=0755");
        if (given && !writeFile(file, sim::packageDbText(db, sc.packages)))
            die("cannot write the package database " + file);
    }
}

} // namespace

std::vector<std::string> mountPoints() {
    std::vector<std::string> points;
    std::ifstream info("/proc/self/mountinfo");
    std::string line;
    while (std::getline(info, line)) {
        std::istringstream f(line);
        std::string id, parent, dev, root, point;
        if (f >> id >> parent >> dev >> root >> point)
            points.push_back(unescaped(point));
    }
    return points;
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
    writePackageDb(sc);
    std::ostringstream table;
    for (auto &drv : sc.driver) {
        char word[16];
        std::snprintf(word, sizeof word, "%08x", drv.word);
        table << drv.name << " " << word << " " << drv.error << (drv.errorName.empty() ? "" : " " + drv.errorName)
              << "\n";
    }
    writeFile(std::string(kState) + "/driver.tab", table.str());
}
void showRouterScripts(const std::string &libuboxShare) {
    mountPoint("/usr/share", "libubox", "create the empty folder once (sudo mkdir /usr/share/libubox)");
    check(mount(libuboxShare.c_str(), "/usr/share/libubox", nullptr, MS_BIND, nullptr),
          "cannot show the router's /usr/share/libubox");
}

} // namespace runner
