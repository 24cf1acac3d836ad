// SPDX-License-Identifier: ISC
// A router's package database as a scenario records it ([packages]): the
// packages that carry the router's libubox, libubus, libuci, ubusd, uci and
// netifd, by name and version as the router states them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace sim {

struct Package {
    std::string name, version;
};

// Where a router keeps the database: opkg's /usr/lib/opkg/status, or apk's
// /lib/apk/db/installed.
enum class PackageDb { OPKG, APK };
const char *packageDbPath(PackageDb db);

// More than a router carries of them (six, and a renamed ABI's old one).
constexpr size_t kMaxPackages = 16;

// The source a package is built from ("libubox", "ubus", "uci" or
// "netifd"), or "" when it carries none of the six: libubox20240329 is
// libubox's, libubus20230605 and ubusd ubus's, libuci20250120 and uci uci's.
std::string packageSource(const std::string &name);

// A version in either form the routers state, 2019-06-16-4df34a4d-3 or
// 2024.03.29~eb9bcb64-r1: its source's date (2019-06-16) and the first 8
// hex digits of the source commit. False when it is in neither form.
bool packageVersion(const std::string &version, std::string &date, std::string &commit);

// The database's text, as the router's package manager writes it, with
// those packages installed.
std::string packageDbText(PackageDb db, const std::vector<Package> &packages);

} // namespace sim
