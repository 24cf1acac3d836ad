// SPDX-License-Identifier: ISC
// A configuration file and its saved changes, as the masking tests hold
// them, and a generator of such pairs from a seed.
#pragma once

#include <initializer_list>
#include <string>

namespace masktest {

struct Files {
    std::string config, changes;
    std::string reply = ""; // a status reply as ubus prints it, or none
};

// Generated configuration files and saved changes: every form the library
// reads a value in, and what it refuses or passes over: invalid commands,
// mistyped keywords, quotes left open, keys of every length and number of
// parts, CR and LF inside change values.
class Gen {
  public:
    explicit Gen(unsigned seed) : r_(seed) {}

    Files make() {
        Files g;
        int sections = 1 + pick(3);
        for (int s = 0; s < sections; s++) {
            if (pick(4) == 0)
                g.config += comment() + end();
            g.config += std::string(pick(2) ? "config" : "c") + " " + any({"interface", "wan", "sec"}) + " " +
                        (pick(2) ? "'" + section(s) + "'" : section(s)) + end();
            int options = pick(5);
            for (int o = 0; o < options; o++)
                g.config += statement(o == 0 && s == 0);
        }
        if (pick(8) == 0)
            g.config += "\t" + any({"optoin", "lsit", "confgi", "Option", "secret"}) + " password '" + secret() +
                        (pick(2) ? "'" : "") + "\n\toption psk '" + secret() + "'\n";
        if (pick(10) == 0)
            g.config +=
                "\toption " + any({"password", "username", "wan_type"}) + " '" + secret() + "\n" + secret() + "\n";
        int changes = pick(5);
        for (int c = 0; c < changes; c++)
            g.changes += change();
        return g;
    }

  private:
    unsigned r_;
    int pick(int n) {
        r_ = r_ * 1103515245u + 12345u;
        return static_cast<int>((r_ >> 16) % static_cast<unsigned>(n));
    }
    std::string any(std::initializer_list<const char *> v) { return *(v.begin() + pick(static_cast<int>(v.size()))); }
    std::string end() { return pick(8) == 0 ? "\r\n" : "\n"; }
    std::string section(int s) { return s == 0 ? "wan" : any({"lan", "sec_a", "wan"}); }
    // a stretch of a value's text: letters, digits, punctuation, bytes over 0x7F
    std::string secret() {
        static const char *const bits[] = {"Z", "9",  "Z9", "\xc3\xa9", "\xe2\x82\xac", "-", ".",
                                           ":", "Zz", "99", "_",        "pptp"};
        std::string s;
        int n = 1 + pick(5);
        for (int i = 0; i < n; i++)
            s += bits[pick(12)];
        return s;
    }
    std::string comment() { return std::string(pick(2) ? "" : "\t") + "#" + any({"", " "}) + secret(); }
    std::string value(const std::string &v) {
        switch (pick(9)) {
        case 0:
            return "'" + v + "'";
        case 1:
            return "\"" + v + "\"";
        case 2:
            return "\"" + v + "\\\"" + v + "\"";
        case 3:
            return "'" + v + "'\"" + v + "\"" + v;
        case 4:
            return v + "\\\n" + v;
        case 5:
            return "'" + v + "\n" + v + "'";
        case 6:
            return v + ";" + any({"'", "\"", " ", " option x "}) + secret();
        case 7:
            return v + "\\ " + v;
        default:
            return v;
        }
    }
    std::string statement(bool first) {
        std::string kw = any({"option", "o", "list", "l"});
        if (first || pick(4) == 0) {
            std::string t = any({"pptp", "l2tp", "dhcp", "dslite", "PPTP", "pptpx"});
            return "\t" + kw + " wan_type " + value(t) + tail() + end();
        }
        return "\t" + kw + " " + any({"password", "username", "dns", "opt_x"}) + " " + value(secret()) + tail() + end();
    }
    std::string tail() { return pick(4) == 0 ? " #" + secret() : ""; }
    // keys of one to four parts, a section name up to 5000 bytes long
    std::string key() {
        std::string s = pick(6) == 0 ? std::string(static_cast<size_t>(1 + pick(5000)), 'w') : section(pick(3));
        std::string o = any({"password", "username", "wan_type", "wan_typeX"});
        switch (pick(6)) {
        case 0:
            return "network_sync";
        case 1:
            return "network_sync." + s;
        case 2:
            return "network_sync." + s + "." + o + "." + secret();
        default:
            return "network_sync." + s + "." + o;
        }
    }
    std::string change() {
        std::string k = key();
        std::string v = k.find("wan_type") != std::string::npos ? any({"pptp", "l2tp", "dhcp"}) : secret();
        std::string prefix = any({"", "", "|", "-", "@"});
        if (prefix == "-")
            v = std::to_string(pick(3)) + "." + v;
        // inside the value: a CR or an LF (the quote goes on over the line)
        if (pick(6) == 0)
            v += any({"\r", "\n"}) + secret();
        std::string after = pick(2) ? "" : any({"#", ";", " ", " #", " x", "\r", "\t"}) + secret();
        switch (pick(5)) {
        case 0:
            return prefix + k + "='" + v + "'" + after + "\n";
        case 1:
            return prefix + k + "=\"" + v + "\"" + after + "\n";
        case 2:
            return "# " + secret() + "\n";
        case 3:
            // a quote left open: the library passes over the rest
            return prefix + k + "='" + v + "\n";
        default:
            return prefix + k + "=" + v + after + "\n";
        }
    }
};

} // namespace masktest
