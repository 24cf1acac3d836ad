// SPDX-License-Identifier: ISC
#include "router_root.h"

#include <algorithm>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "common.h"
#include "isolation.h"

namespace runner {

namespace {

// the flags a read-only remount must keep: in a user namespace the kernel
// refuses to drop the ones the machine's mount has
unsigned long keptFlags(const std::string &path) {
    struct statvfs sv {};
    if (statvfs(path.c_str(), &sv) != 0)
        return 0;
    unsigned long f = 0;
    const struct {
        unsigned long st, ms;
    } map[] = {{ST_NOSUID, MS_NOSUID},   {ST_NODEV, MS_NODEV},           {ST_NOEXEC, MS_NOEXEC},
               {ST_NOATIME, MS_NOATIME}, {ST_NODIRATIME, MS_NODIRATIME}, {ST_RELATIME, MS_RELATIME}};
    for (const auto &m : map)
        if (sv.f_flag & m.st)
            f |= m.ms;
    return f;
}

// Each mount under root made read-only, the machine's own nested ones too
// (a container's /etc/hosts, say), but the writable ones and root itself.
void readOnlyUnder(const std::string &root, const std::vector<std::string> &writable) {
    for (const std::string &point : mountPoints()) {
        if (point.compare(0, root.size() + 1, root + "/") != 0 ||
            std::find(writable.begin(), writable.end(), point) != writable.end())
            continue;
        check(mount(nullptr, point.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | keptFlags(point), nullptr),
              "cannot make " + point + " read-only in the router's root");
    }
}

// A path shown at its own path in the root; a link is made again as a
// link, a path the machine lacks is left out.
void show(const std::string &root, const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return;
    const std::string to = root + path;
    mkdirs(to.substr(0, to.rfind('/')));
    if (S_ISLNK(st.st_mode)) {
        char target[4096];
        ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        if (n > 0) {
            target[n] = '\0';
            check(symlink(target, to.c_str()), "cannot make the link " + to);
        }
        return;
    }
    // the mount point: a folder, or a file for another kind
    if (S_ISDIR(st.st_mode)) {
        mkdirs(to);
    } else {
        int fd = open(to.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        check(fd, "cannot make " + to);
        close(fd);
    }
    check(mount(path.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr), "cannot show " + path);
}

void memoryFolder(const std::string &to, const char *mode) {
    mkdirs(to);
    check(mount("wanprobe-sim", to.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, mode), "cannot mount " + to);
}

} // namespace

std::string makeRouterRoot(const std::vector<std::string> &programDirs) {
    std::string root = std::string(kState) + "/root";
    memoryFolder(root, "mode=0755");
    // a /tmp, a /var and a /dev of its own, before anything of the
    // machine's is shown inside them (a build under /tmp)
    memoryFolder(root + "/tmp", "mode=1777");
    memoryFolder(root + "/var", "mode=0755");
    memoryFolder(root + "/dev", "mode=0755");
    for (const char *p : {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/etc", "/sys", "/proc"})
        show(root, p);
    for (const std::string &d : programDirs)
        show(root, d);
    // writable: those three, the devices, the private router's network
    // settings, the run's saved changes and the bus's folder
    std::vector<std::string> writable = {root + "/tmp", root + "/var", root + "/dev"};
    for (const char *p :
         {"/dev/null", "/dev/zero", "/dev/full", "/dev/random", "/dev/urandom", "/proc/sys/net", "/tmp/.uci"}) {
        show(root, p);
        writable.push_back(root + p);
    }
    mkdirs(root + "/var/run");
    check(mount("/var/run", (root + "/var/run").c_str(), nullptr, MS_BIND, nullptr), "cannot show /var/run");
    writable.push_back(root + "/var/run");
    readOnlyUnder(root, writable);
    check(mount(nullptr, root.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, "mode=0755"),
          "cannot make the router's root read-only");
    return root;
}

} // namespace runner
