#include "scenario.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "wire.h"

namespace sim {

namespace {

std::string trim(const std::string &s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// --- JSON ------------------------------------------------------------------
struct Json {
    const std::string &s;
    size_t i = 0;
    std::string err;

    void ws() {
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i])))
            i++;
    }
    bool fail(const std::string &m) {
        if (err.empty())
            err = m + " at offset " + std::to_string(i);
        return false;
    }
    bool str(std::string &out) {
        if (i >= s.size() || s[i] != '"')
            return fail("expected string");
        i++;
        while (i < s.size() && s[i] != '"') {
            char c = s[i++];
            if (c == '\\') {
                if (i >= s.size())
                    return fail("bad escape");
                char e = s[i++];
                switch (e) {
                case 'n':
                    out += '\n';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'u': {
                    if (i + 4 > s.size())
                        return fail("bad \\u escape");
                    unsigned v = static_cast<unsigned>(std::strtoul(s.substr(i, 4).c_str(), nullptr, 16));
                    i += 4;
                    if (v < 0x80) {
                        out += static_cast<char>(v);
                    } else if (v < 0x800) {
                        out += static_cast<char>(0xc0 | (v >> 6));
                        out += static_cast<char>(0x80 | (v & 0x3f));
                    } else {
                        out += static_cast<char>(0xe0 | (v >> 12));
                        out += static_cast<char>(0x80 | ((v >> 6) & 0x3f));
                        out += static_cast<char>(0x80 | (v & 0x3f));
                    }
                    break;
                }
                default:
                    out += e;
                }
            } else {
                out += c;
            }
        }
        if (i >= s.size())
            return fail("unterminated string");
        i++;
        return true;
    }
    // Writes one value as a field named `name` into b.
    bool value(hostwire::Buf &b, const std::string &name) {
        ws();
        if (i >= s.size())
            return fail("expected value");
        char c = s[i];
        if (c == '{' || c == '[') {
            bool table = c == '{';
            size_t cookie = hostwire::fieldStart(b, table ? BLOBMSG_TYPE_TABLE : BLOBMSG_TYPE_ARRAY, name.c_str());
            i++;
            if (!members(b, table, table ? '}' : ']'))
                return false;
            hostwire::fieldEnd(b, cookie);
            return true;
        }
        if (c == '"') {
            std::string v;
            if (!str(v))
                return false;
            hostwire::fieldString(b, name.c_str(), v.c_str());
            return true;
        }
        if (s.compare(i, 4, "true") == 0 || s.compare(i, 5, "false") == 0) {
            bool t = s[i] == 't';
            i += t ? 4 : 5;
            hostwire::fieldU8(b, name.c_str(), t ? 1 : 0);
            return true;
        }
        if (s.compare(i, 4, "null") == 0) {
            i += 4;
            hostwire::fieldRaw(b, BLOBMSG_TYPE_UNSPEC, name.c_str(), nullptr, 0);
            return true;
        }
        size_t start = i;
        while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || std::strchr("+-.eE", s[i])))
            i++;
        std::string num = s.substr(start, i - start);
        if (num.empty())
            return fail("unexpected character");
        if (num.find_first_of(".eE") != std::string::npos) {
            hostwire::fieldDouble(b, name.c_str(), std::strtod(num.c_str(), nullptr));
        } else {
            long long v = std::strtoll(num.c_str(), nullptr, 10);
            if (v >= INT32_MIN && v <= INT32_MAX)
                hostwire::fieldU32(b, name.c_str(), static_cast<uint32_t>(static_cast<int32_t>(v)));
            else
                hostwire::fieldU64(b, name.c_str(), static_cast<uint64_t>(v));
        }
        return true;
    }
    bool members(hostwire::Buf &b, bool table, char close) {
        ws();
        if (i < s.size() && s[i] == close) {
            i++;
            return true;
        }
        for (;;) {
            std::string name;
            ws();
            if (table) {
                if (!str(name))
                    return false;
                ws();
                if (i >= s.size() || s[i] != ':')
                    return fail("expected ':'");
                i++;
            }
            if (!value(b, name))
                return false;
            ws();
            if (i < s.size() && s[i] == ',') {
                i++;
                continue;
            }
            if (i < s.size() && s[i] == close) {
                i++;
                return true;
            }
            return fail(std::string("expected ',' or '") + close + "'");
        }
    }
};

bool parseAction(const std::string &word, const std::string &arg, Action &a, std::string &err) {
    if (word == "reply" || word == "reply-other-seq") {
        a.kind = word == "reply" ? Action::REPLY : Action::REPLY_OTHER_SEQ;
        return jsonToBlobmsg(arg, a.bytes, err);
    }
    if (word == "reply-raw") {
        a.kind = Action::REPLY;
        return parseHexBytes(arg, a.bytes, err);
    }
    static const std::map<std::string, Action::Kind> plain = {
        {"reply-no-data", Action::REPLY_NO_DATA}, {"silent", Action::SILENT},     {"hangup", Action::HANGUP},
        {"truncated", Action::TRUNCATED},         {"oversize", Action::OVERSIZE},
    };
    auto p = plain.find(word);
    if (p != plain.end()) {
        a.kind = p->second;
        return arg.empty() || (err = word + " takes no argument", false);
    }
    if (word == "delay" || word == "status") {
        char *end = nullptr;
        long v = std::strtol(arg.c_str(), &end, 10);
        if (arg.empty() || *end != '\0' || v < 0) {
            err = word + " needs a number";
            return false;
        }
        a.kind = word == "delay" ? Action::DELAY : Action::STATUS;
        (word == "delay" ? a.ms : a.code) = static_cast<int>(v);
        return true;
    }
    err = "unknown step '" + word + "'";
    return false;
}

bool terminal(const std::vector<Action> &v) {
    if (v.empty())
        return false;
    Action::Kind k = v.back().kind;
    return k == Action::STATUS || k == Action::SILENT || k == Action::HANGUP || k == Action::TRUNCATED ||
           k == Action::OVERSIZE;
}

uint32_t objectId(const std::string &path) {
    uint32_t h = 2166136261u;
    for (char c : path)
        h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    return h ? h : 1;
}

} // namespace

bool jsonToBlobmsg(const std::string &json, std::vector<uint8_t> &out, std::string &error) {
    Json j{json, 0, {}};
    hostwire::Buf b;
    j.ws();
    if (j.i >= json.size() || json[j.i] != '{') {
        error = "reply must be a JSON object";
        return false;
    }
    j.i++;
    if (!j.members(b, true, '}')) {
        error = "bad JSON: " + j.err;
        return false;
    }
    j.ws();
    if (j.i != json.size()) {
        error = "bad JSON: trailing text";
        return false;
    }
    out.assign(b.data, b.data + b.len);
    return true;
}

bool parseHexBytes(const std::string &text, std::vector<uint8_t> &out, std::string &error) {
    out.clear();
    size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (std::isspace(static_cast<unsigned char>(c))) {
            i++;
        } else if (c == '"') {
            i++;
            while (i < text.size() && text[i] != '"')
                out.push_back(static_cast<uint8_t>(text[i++]));
            if (i >= text.size()) {
                error = "unterminated quoted text in hex bytes";
                return false;
            }
            i++;
        } else if (std::isxdigit(static_cast<unsigned char>(c)) && i + 1 < text.size() &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 1]))) {
            out.push_back(static_cast<uint8_t>(std::strtoul(text.substr(i, 2).c_str(), nullptr, 16)));
            i += 2;
        } else {
            error = "bad hex bytes near '" + text.substr(i, 8) + "'";
            return false;
        }
    }
    return true;
}

bool parseScenario(const std::string &text, const std::string &name, Scenario &sc, std::string &error) {
    sc = Scenario();
    sc.file = name;
    std::istringstream in(text);
    std::string line, section, arg;
    int lineNo = 0;
    std::string *configText = nullptr;
    auto bad = [&](const std::string &m) {
        error = name + ":" + std::to_string(lineNo) + ": " + m;
        return false;
    };
    while (std::getline(in, line)) {
        lineNo++;
        if (!line.empty() && line[0] == '[') {
            size_t close = line.find(']');
            if (close == std::string::npos)
                return bad("unterminated section header");
            std::string head = trim(line.substr(1, close - 1));
            size_t sp = head.find(' ');
            section = head.substr(0, sp);
            arg = sp == std::string::npos ? "" : trim(head.substr(sp + 1));
            configText = nullptr;
            if (section == "config") {
                sc.configs.push_back({arg.empty() ? "network_sync" : arg, ""});
                configText = &sc.configs.back().second;
            } else if (section == "changes") {
                sc.changes.push_back({arg.empty() ? "network_sync" : arg, ""});
                configText = &sc.changes.back().second;
            } else if (section == "config-dir") {
                sc.configDirs.push_back(arg.empty() ? "network_sync" : arg);
            } else if (section == "object") {
                if (arg.empty())
                    return bad("object needs a path");
                Object o;
                o.path = arg;
                o.id = objectId(arg);
                o.type = o.id ^ 0x59b048d2u;
                sc.objects.push_back(o);
            } else if (section != "bus" && section != "driver") {
                return bad("unknown section [" + section + "]");
            }
            continue;
        }
        if (configText != nullptr) {
            // configuration text is kept byte for byte
            *configText += line;
            if (!in.eof())
                *configText += '\n';
            continue;
        }
        std::string t = trim(line);
        if (t.empty() || t[0] == '#')
            continue;
        size_t sp = t.find_first_of(" \t");
        std::string word = t.substr(0, sp);
        std::string rest = sp == std::string::npos ? "" : trim(t.substr(sp));
        if (section.empty()) {
            if (word == "title:") {
                sc.title = rest;
                continue;
            }
            return bad("text outside a section");
        }
        std::string err;
        if (section == "bus") {
            if (word == "missing" && rest.empty()) {
                sc.busMissing = true;
            } else if (word == "hello-version") {
                sc.helloVersion = std::atoi(rest.c_str());
            } else if (word == "after-hello" || word == "on-lookup") {
                Action a;
                if (!parseAction(rest, "", a, err))
                    return bad(err);
                if (a.kind != Action::HANGUP && a.kind != Action::TRUNCATED && a.kind != Action::OVERSIZE)
                    return bad(word + " takes hangup, truncated or oversize");
                (word == "after-hello" ? sc.afterHello : sc.onLookup).push_back(a);
            } else {
                return bad("unknown bus setting '" + word + "'");
            }
        } else if (section == "object") {
            Object &o = sc.objects.back();
            if (word == "no-method" && rest.empty()) {
                o.hasStatus = false;
                continue;
            }
            if (word == "id" || word == "type") {
                char *end = nullptr;
                unsigned long v = std::strtoul(rest.c_str(), &end, 0);
                if (rest.empty() || *end != '\0' || v == 0 || v > 0xffffffffUL)
                    return bad(word + " needs a non-zero 32-bit number");
                (word == "id" ? o.id : o.type) = static_cast<uint32_t>(v);
                continue;
            }
            if (terminal(o.status))
                return bad("step after the answer has ended");
            Action a;
            if (!parseAction(word, rest, a, err))
                return bad(err);
            o.status.push_back(a);
        } else if (section == "driver") {
            char *end = nullptr;
            unsigned long v = std::strtoul(rest.c_str(), &end, 0);
            if (rest.empty() || *end != '\0' || v > 0xffffffffUL || word.size() > 15)
                return bad("driver lines are: IFNAME STATUSWORD");
            sc.driver.push_back({word, static_cast<uint32_t>(v)});
        }
    }
    for (Object &o : sc.objects)
        if (!terminal(o.status)) {
            Action a;
            a.kind = Action::STATUS;
            o.status.push_back(a);
        }
    if (sc.title.empty())
        sc.title = name;
    return true;
}

bool loadScenario(const std::string &path, Scenario &out, std::string &error, std::string *text) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        error = "cannot read scenario " + path;
        return false;
    }
    std::stringstream ss;
    ss << f.rdbuf();
    if (text != nullptr)
        *text = ss.str();
    return parseScenario(ss.str(), path, out, error);
}

} // namespace sim
