// SPDX-License-Identifier: ISC
// What every part of the runner uses: its name and state folder, its
// one-line messages, small file helpers and the clock.
#pragma once

#include <ctime>
#include <string>

namespace runner {

extern const char kProg[];
// the runner's own files, inside the private /var/run
extern const char kState[];

// The runner's own folder, found before it enters its namespace.
std::string selfDir(const char *argv0);
std::string absolute(const std::string &path);
// One line: whatever bytes of a scenario it names stay inside it.
void say(const std::string &m);
// The line, then exit status 125: the case could not be set up.
[[noreturn]] void die(const std::string &m);
// die with what and errno's text when rc is negative
void check(int rc, const std::string &what);
bool writeFile(const std::string &path, const std::string &text);
// The sum of each line's last number, of the lines that begin with prefix.
long sumLastFields(const std::string &path, const std::string &prefix = "");
int countLines(const std::string &path, const std::string &prefix);
void mkdirs(const std::string &path);
// "PATH: N bytes", "PATH: none" or "PATH: a folder, not a file"
std::string describeFile(const std::string &path);
double since(const struct timespec &start);
long long nowUs();

// The runner's files in its state folder: the daemon's and the driver's
// logs and traces, the driver's table and the daemon's copy of the scenario;
// the router's programs' logs, the interface service's objects as the
// object server learned them, the bus daemon's (empty) access rules; the
// interface service's name servers, at a path no shorter than a router's
// (/tmp/resolv.conf.d/resolv.conf.auto): netifd sizes a jail's path by
// it, and in its PC test mode overflows the stack by a byte when shorter.
struct StateFiles {
    const std::string dir = kState, busLog = dir + "/bus.log", driverLog = dir + "/driver.log",
                      busTrace = dir + "/bus.trace", driverTrace = dir + "/driver.trace",
                      driverTable = dir + "/driver.tab", scenario = dir + "/scenario", ubusdLog = dir + "/ubusd.log",
                      netifdLog = dir + "/netifd.log", objectdLog = dir + "/objectd.log",
                      serviceObjects = dir + "/service.scn", aclDir = dir + "/acl.d",
                      resolv = dir + "/resolv.conf.auto";
};

} // namespace runner
