#include "scenario.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "hex_bytes.h"
#include "wire.h"

#include <json-c/json.h>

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
// As the router's tools turn JSON into fields: through json-c, strict, in
// the text's field order; integers INT32 (INT64 when they need it), booleans
// INT8, fractions DOUBLE, null UNSPEC.
bool addJson(hostwire::BufData &b, const char *name, json_object *v);

bool addMembers(hostwire::BufData &b, json_object *v) {
    if (json_object_get_type(v) == json_type_object) {
        json_object_object_foreach(v, key, member) {
            if (!addJson(b, key, member))
                return false;
        }
        return true;
    }
    for (size_t i = 0, n = json_object_array_length(v); i < n; i++)
        if (!addJson(b, "", json_object_array_get_idx(v, i)))
            return false;
    return true;
}

bool addJson(hostwire::BufData &b, const char *name, json_object *v) {
    switch (json_object_get_type(v)) {
    case json_type_object:
    case json_type_array: {
        bool table = json_object_get_type(v) == json_type_object;
        size_t cookie = hostwire::fieldStart(b, table ? BLOBMSG_TYPE_TABLE : BLOBMSG_TYPE_ARRAY, name);
        if (!addMembers(b, v))
            return false;
        hostwire::fieldEnd(b, cookie);
        return true;
    }
    case json_type_string:
        hostwire::fieldString(b, name, json_object_get_string(v));
        return true;
    case json_type_boolean:
        hostwire::fieldU8(b, name, json_object_get_boolean(v) ? 1 : 0);
        return true;
    case json_type_int: {
        int64_t i = json_object_get_int64(v);
        if (i >= INT32_MIN && i <= INT32_MAX)
            hostwire::fieldU32(b, name, static_cast<uint32_t>(static_cast<int32_t>(i)));
        else
            hostwire::fieldU64(b, name, static_cast<uint64_t>(i));
        return true;
    }
    case json_type_double:
        hostwire::fieldDouble(b, name, json_object_get_double(v));
        return true;
    case json_type_null:
        hostwire::fieldRaw(b, BLOBMSG_TYPE_UNSPEC, name, nullptr, 0);
        return true;
    }
    return false;
}

// What json-c takes even when strict: strings in single quotes, NaN and
// Infinity.
bool finiteNumbers(json_object *v) {
    switch (json_object_get_type(v)) {
    case json_type_double:
        return std::isfinite(json_object_get_double(v));
    case json_type_object: {
        json_object_object_foreach(v, key, member) {
            (void)key;
            if (!finiteNumbers(member))
                return false;
        }
        return true;
    }
    case json_type_array:
        for (size_t i = 0, n = json_object_array_length(v); i < n; i++)
            if (!finiteNumbers(json_object_array_get_idx(v, i)))
                return false;
        return true;
    default:
        return true;
    }
}

bool plainJson(const std::string &text, json_object *v, std::string &error) {
    bool inString = false;
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (inString && c == '\\')
            i++;
        else if (c == '"')
            inString = !inString;
        else if (!inString && c == '\'') {
            error = "bad JSON: single quotes";
            return false;
        }
    }
    if (!finiteNumbers(v)) {
        error = "bad JSON: NaN or Infinity";
        return false;
    }
    return true;
}

enum JsonResult { JSON_OK, JSON_INCOMPLETE, JSON_BAD };

// One JSON object, the whole text, to a field table.
JsonResult jsonToBlobmsg(const std::string &text, std::vector<uint8_t> &out, std::string &error) {
    std::string json = trim(text);
    json_tokener *tok = json_tokener_new();
    if (tok == nullptr) {
        error = "out of memory";
        return JSON_BAD;
    }
    json_tokener_set_flags(tok, JSON_TOKENER_STRICT);
    json_object *v = json_tokener_parse_ex(tok, json.c_str(), static_cast<int>(json.size()));
    json_tokener_error e = json_tokener_get_error(tok);
    size_t end = json_tokener_get_parse_end(tok);
    json_tokener_free(tok);
    JsonResult r = JSON_BAD;
    if (v == nullptr && e == json_tokener_continue) {
        r = JSON_INCOMPLETE;
    } else if (v == nullptr) {
        error = std::string("bad JSON: ") + json_tokener_error_desc(e);
    } else if (end != json.size()) {
        error = "bad JSON: text after the object";
    } else if (json_object_get_type(v) != json_type_object) {
        error = "a reply is a JSON object";
    } else if (!plainJson(json, v, error)) {
        // error set
    } else {
        hostwire::Buf b;
        if (addMembers(b, v) && b.ok()) {
            out.assign(b.data, b.data + b.len);
            r = JSON_OK;
        } else {
            error = "reply too large";
        }
    }
    json_object_put(v);
    return r;
}

bool parseAction(const std::string &word, const std::string &arg, Action &a, std::string &err) {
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

bool parseScenario(const std::string &text, const std::string &name, Scenario &sc, std::string &error) {
    sc = Scenario();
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
            if (word == "reply" || word == "reply-other-seq") {
                // one line, or a block as "ubus call" prints it: read on
                // until the JSON is complete
                a.kind = word == "reply" ? Action::REPLY : Action::REPLY_OTHER_SEQ;
                std::string json = rest;
                int first = lineNo;
                JsonResult r;
                while ((r = jsonToBlobmsg(json, a.bytes, err)) == JSON_INCOMPLETE && std::getline(in, line)) {
                    lineNo++;
                    json += "\n" + line;
                }
                if (r != JSON_OK) {
                    lineNo = first; // where the reply began
                    return bad(word + ": " + (r == JSON_INCOMPLETE ? "the JSON does not end" : err));
                }
            } else if (!parseAction(word, rest, a, err)) {
                return bad(err);
            }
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

} // namespace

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
