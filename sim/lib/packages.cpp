// SPDX-License-Identifier: ISC
#include "packages.h"

#include <cctype>

namespace sim {

namespace {

// Recognises the router's library packages by name, splits their version strings by fixed
// character positions, and renders a package list as database text. The checks rest on allOf,
// which tests the length before it reads a character. Nothing is kept between calls.
bool isDigit(unsigned char c) {
    return std::isdigit(c) != 0;
}

bool isLowerHex(unsigned char c) {
    return std::isdigit(c) != 0 || (c >= 'a' && c <= 'f');
}

// Whether the N characters at AT are there and all of a kind.
bool allOf(const std::string &s, size_t at, size_t n, bool (*of)(unsigned char)) {
    // A string that ends too early is a plain false.
    if (at + n > s.size())
        return false;
    for (size_t i = at; i < at + n; i++)
        if (!of(static_cast<unsigned char>(s[i])))
            return false;
    return true;
}

bool digits(const std::string &s, size_t at, size_t n) {
    return allOf(s, at, n, isDigit);
}

// "-3", or "-r1" where REVISION_PREFIX is "r": 1 to 9 digits
bool release(const std::string &s, size_t at, const char *prefix) {
    std::string p = std::string("-") + prefix;
    // AT must not lie past the end, or compare throws; packageVersion's minimum of 21 characters
    // ensures that for 19. A match also keeps the subtraction below from wrapping.
    if (s.compare(at, p.size(), p) != 0)
        return false;
    // The count runs to the end of the string, so anything after the digits fails: "-3x" gives n =
    // 2 and 'x' is no digit.
    size_t n = s.size() - at - p.size();
    return n >= 1 && n <= 9 && digits(s, at + p.size(), n);
}

} // namespace

const char *packageDbPath(PackageDb db) {
    return db == PackageDb::APK ? "/lib/apk/db/installed" : "/usr/lib/opkg/status";
}

std::string packageSource(const std::string &name) {
    struct Family {
        const char *prefix, *source;
        bool abi; // the name goes on with the ABI's date digits
    };
    static const Family kFamilies[] = {{"libubox", "libubox", true}, {"libubus", "ubus", true},
                                       {"libuci", "uci", true},      {"ubusd", "ubus", false},
                                       {"uci", "uci", false},        {"netifd", "netifd", false}};
    for (const Family &f : kFamilies) {
        std::string p = f.prefix;
        if (name.compare(0, p.size(), p) != 0)
            continue;
        size_t rest = name.size() - p.size();
        // libubox20240329 leaves 8 digits and matches; ubusd2 leaves one, but its family takes
        // none, so the search goes on and ends in "".
        if (rest == 0 || (f.abi && rest <= 8 && digits(name, p.size(), rest)))
            return f.source;
    }
    return "";
}

bool packageVersion(const std::string &v, std::string &date, std::string &commit) {
    // YYYY-MM-DD-HHHHHHHH-N or YYYY.MM.DD~HHHHHHHH-rN
    if (v.size() < 21 || !digits(v, 0, 4) || !digits(v, 5, 2) || !digits(v, 8, 2) || !allOf(v, 11, 8, isLowerHex))
        return false;
    // The separators must all be of one form: 2024-03.29 fits neither.
    bool dashes = v[4] == '-' && v[7] == '-' && v[10] == '-' && release(v, 19, "");
    bool dots = v[4] == '.' && v[7] == '.' && v[10] == '~' && release(v, 19, "r");
    if (!dashes && !dots)
        return false;
    // Both forms give the date with dashes; a refused version leaves date and commit untouched.
    date = v.substr(0, 4) + "-" + v.substr(5, 2) + "-" + v.substr(8, 2);
    commit = v.substr(11, 8);
    return true;
}

std::string packageDbText(PackageDb db, const std::vector<Package> &packages) {
    std::string text;
    for (const Package &p : packages)
        if (db == PackageDb::APK)
            text += "P:" + p.name + "\nV:" + p.version + "\n\n";
        else
            text += "Package: " + p.name + "\nVersion: " + p.version + "\nStatus: install user installed\n\n";
    return text;
}

} // namespace sim
