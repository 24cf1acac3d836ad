// SPDX-License-Identifier: ISC
// The router's programs run in a root of their own: whatever paths a
// scenario makes them compose, nothing of the machine changes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"

namespace e2e {
namespace {

// A folder any user may write, on the machine's disk beside the test, with
// a file and a link in it where netifd writes its name servers: what a
// hostile path would reach.
struct Victim {
    std::string path; // empty when it could not be made
    Victim() {
        char cwd[4096], tmpl[] = "e2e-victim.XXXXXX"; // in the build folder
        if (getcwd(cwd, sizeof cwd) == nullptr || mkdtemp(tmpl) == nullptr)
            return;
        path = std::string(cwd) + "/" + tmpl;
        mkdir((path + "/inner").c_str(), 0777);
        std::ofstream(path + "/resolv.conf.auto") << "precious\n";
        if (symlink("inner", (path + "/link").c_str()) != 0)
            path.clear();
        chmod(path.c_str(), 0777);
        chmod((path + "/inner").c_str(), 0777);
        chmod((path + "/resolv.conf.auto").c_str(), 0666);
    }
    ~Victim() { EXPECT_EQ(0, std::system(("rm -rf '" + path + "'").c_str())); }
};

// Every entry under path, with its size and bytes, one a line.
std::string contents(const std::string &path) {
    std::string all;
    if (DIR *d = opendir(path.c_str())) {
        // cppcheck-suppress readdirCalled
        while (dirent *e = readdir(d)) {
            std::string name = e->d_name, full = path + "/" + name;
            struct stat st;
            if (name == "." || name == ".." || lstat(full.c_str(), &st) != 0)
                continue;
            all += full + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + "\n";
            if (S_ISREG(st.st_mode))
                all += readFile(full);
            else if (S_ISDIR(st.st_mode))
                all += contents(full);
        }
        closedir(d);
    }
    return all;
}

// Entries of the machine's folders whose names hold the token.
std::string named(const std::string &token) {
    std::string found;
    char cwd[4096];
    std::string here = getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".";
    for (const std::string &dir : {std::string("/"), std::string("/tmp"), std::string("/var"), std::string("/var/tmp"),
                                   std::string("/etc"), here})
        if (DIR *d = opendir(dir.c_str())) {
            // cppcheck-suppress readdirCalled
            while (dirent *e = readdir(d))
                if (std::strstr(e->d_name, token.c_str()) != nullptr)
                    found += dir + "/" + e->d_name + "\n";
            closedir(d);
        }
    return found;
}

// Values for the options netifd turns into paths: its name servers' file
// under /tmp/resolv.conf-JAIL.d, and a device's files under /proc/sys/net
// and /sys/class/net; climbs out of both, through the victim's link, and
// long names. The first interface's jail makes the folder the second's
// climbs from.
std::string hostileSection(std::mt19937 &rnd, const std::string &victim, const std::string &token) {
    const std::string rel = victim.substr(1);
    const std::vector<std::string> jails = {"a",
                                            "a.d/../../" + rel + "/" + token,
                                            "a.d/../../" + rel + "/link/" + token,
                                            "a.d/../../../../../../var/tmp/" + token,
                                            "../../../../" + token,
                                            "a.d/" + std::string(300, 'x') + token,
                                            "a.d/../.." + victim + "/inner/../" + token};
    const std::vector<std::string> devices = {"../../../../../", "../../" + token.substr(0, 10), "..", "lo",
                                              std::string(40, '.')};
    auto pick = [&rnd](const std::vector<std::string> &v) { return v[rnd() % v.size()]; };
    std::ostringstream s;
    s << "[config network]\nconfig interface 'internet'\n\toption proto 'dslite'\n\toption jail '"
      << (rnd() % 2 ? "a" : pick(jails)) << "'\n\toption device '" << pick(devices)
      << "'\n\nconfig interface 'wan'\n\toption proto 'pptp'\n\toption jail '" << pick(jails) << "'\n\toption "
      << (rnd() % 2 ? "ifname" : "device") << " '" << pick(devices) << "'\n\tlist dns '192.0.2.53'\n\n";
    return s.str();
}

// Whether the user can run each program, as the kernel tells (a build in a
// folder of root's own, mode 0700, it cannot).
bool canRun(const passwd *user, const std::vector<std::string> &programs) {
    pid_t pid = fork();
    if (pid == 0) {
        if (!becomeUser(user))
            _exit(1);
        for (const std::string &p : programs)
            if (access(p.c_str(), X_OK) != 0)
                _exit(1);
        _exit(0);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// as root, and as a user (nobody) where the runner can run as one
TEST(RouterRoot, NoPathAScenarioGivesReachesTheMachine) {
    if (hostToolsOnly())
        GTEST_SKIP() << "runs this build's native probe";
    Victim victim;
    ASSERT_FALSE(victim.path.empty());
    const std::string token = "wpv" + std::to_string(getpid());
    const std::string before = contents(victim.path);
    std::vector<uid_t> users = {0};
    // cppcheck-suppress getpwnamCalled
    const passwd *nobody = getpwnam("nobody");
    if (geteuid() == 0 && nobody != nullptr && canRun(nobody, {SIM_RUN, probePath()}))
        users.push_back(nobody->pw_uid);
    else
        std::cout << "as root only: nobody cannot run this build's runner and probe from where they are\n";
    std::mt19937 rnd(20270103);
    for (uid_t as : users)
        for (int i = 0; i < 25; i++) {
            std::string section = i == 0 ? "[config network]\nconfig interface 'internet'\n\toption proto "
                                           "'dslite'\n\toption jail 'a'\n\nconfig interface 'wan'\n\toption proto "
                                           "'pptp'\n\toption jail 'a.d/../../" +
                                               victim.path.substr(1) + "/" + token + "'\n\n"
                                         : hostileSection(rnd, victim.path, token);
            GeneratedScenario sc("config wan 'wan'\n\toption wan_type 'dhcp'\n\n", section);
            chmod(sc.path.c_str(), 0644);
            Result r = runCommand(sc.path, probeCommand(probePath(), {"wan26"}), Out::Pipe, {}, Status::Command, as);
            EXPECT_TRUE(r.status == 0 || r.status == 1 || r.status == 255)
                << "as user " << as << ", exit status " << r.status << ": " << r.err << "\n"
                << section;
            EXPECT_EQ(before, contents(victim.path)) << "as user " << as << ":\n" << section;
            EXPECT_EQ("", named(token)) << "as user " << as << ":\n" << section;
        }
    // what a failure made on the machine goes with the test
    std::istringstream made(named(token));
    for (std::string line; std::getline(made, line);)
        EXPECT_EQ(0, std::system(("rm -rf '" + line + "'").c_str()));
}

} // namespace
} // namespace e2e
