// SPDX-License-Identifier: ISC
#include "output_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common.h"
#include "scenario.h"

namespace runner {

namespace {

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

} // namespace

void OutputFile::prepare(const std::string &p, const char *option) {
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
bool OutputFile::write(const std::string &text) const {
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

} // namespace runner
