// SPDX-License-Identifier: ISC
#include "scenario.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "hex_bytes.h"
#include "json_blobmsg.h"
#include "wire.h"

namespace sim {

namespace {

// Turns scenario text into a Scenario, one line at a time. loadScenario reads the file whole and
// hands it to parseScenario, which keeps two pieces of state between lines: the current section
// name, and configText, the configuration being filled or null. The main loop, the counted-bytes
// read and the multi-line reply share one stream, so each goes on where the last one stopped. Step
// words go through parseAction, and terminal decides whether an object's answer may still grow.
// The first error ends the parse with a message naming the scenario and a line.
std::string trim(const std::string &s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// Fills one step from its word and its already trimmed argument. On false the kind may already be
// set, so callers drop the Action and use err alone.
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
        // The comma expression sets err and then yields false, so a stray argument both fails and
        // explains itself.
        return arg.empty() || (err = word + " takes no argument", false);
    }
    if (word == "delay" || word == "status") {
        char *end = nullptr;
        long v = std::strtol(arg.c_str(), &end, 10);
        // strtol stops at the first character it cannot use, so "10ms" leaves end at 'm' and is
        // refused; 0 is accepted.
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

// True once the last step ends the answer. Replies and delays leave it open, and so does an empty
// list, which is why such an object still gets a closing STATUS at the end of the parse.
bool terminal(const std::vector<Action> &v) {
    if (v.empty())
        return false;
    Action::Kind k = v.back().kind;
    return k == Action::STATUS || k == Action::SILENT || k == Action::HANGUP || k == Action::TRUNCATED ||
           k == Action::OVERSIZE;
}

// Derives the id from the path's bytes alone, so a path has the same id in every run. A hash of 0
// becomes 1, keeping to the rule that the "id" line enforces too: an object id is non-zero.
uint32_t objectId(const std::string &path) {
    uint32_t h = 2166136261u;
    for (char c : path)
        h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    return h ? h : 1;
}

bool parseScenario(const std::string &text, const std::string &name, Scenario &sc, std::string &error) {
    // A Scenario used before starts afresh here; after a failure it holds whatever was parsed up
    // to the bad line.
    sc = Scenario();
    std::istringstream in(text);
    std::string line, section, arg;
    int lineNo = 0;
    std::string *configText = nullptr;
    // Captures by reference, so the message takes lineNo as it stands at the failure; returning
    // false lets callers write "return bad(...)".
    auto bad = [&](const std::string &m) {
        error = name + ":" + std::to_string(lineNo) + ": " + m;
        return false;
    };
    while (std::getline(in, line)) {
        lineNo++;
        // Tested before configText, so a '[' in the first column ends configuration text as well.
        // Text that holds such lines needs the counted form.
        if (!line.empty() && line[0] == '[') {
            size_t close = line.find(']');
            if (close == std::string::npos)
                return bad("unterminated section header");
            // For "[object a b]" close is 11, so ten characters are taken: "object a b". The first
            // space then splits it into section "object" and arg "a b", which is how a path may
            // hold spaces.
            std::string head = trim(line.substr(1, close - 1));
            size_t sp = head.find(' ');
            section = head.substr(0, sp);
            arg = sp == std::string::npos ? "" : trim(head.substr(sp + 1));
            configText = nullptr;
            if (section == "config" || section == "changes") {
                // [config PKG N]: exactly the N bytes after this line,
                // whatever they hold; otherwise the lines up to the next
                // that begins with '['
                std::string pkg = arg, count;
                size_t space = arg.find(' ');
                if (space != std::string::npos) {
                    pkg = arg.substr(0, space);
                    count = trim(arg.substr(space + 1));
                }
                auto &list = section == "config" ? sc.configs : sc.changes;
                list.push_back({pkg.empty() ? "network_sync" : pkg, ""});
                // Points into the list's last element, which is sound because the next header
                // clears configText before another element can be added.
                configText = &list.back().second;
                if (!count.empty()) {
                    char *end = nullptr;
                    unsigned long n = std::strtoul(count.c_str(), &end, 10);
                    // strtoul takes "-1" and wraps it to a huge value, hence the separate test for
                    // the sign.
                    if (*end != '\0' || count[0] == '-')
                        return bad("a byte count is a number: [" + section + " PKG N]");
                    configText->resize(n);
                    // Reads from the same stream as getline, so the bytes are never seen as lines
                    // and may hold '[' or '#'. A count of 0 skips the read and leaves the text
                    // empty.
                    if (n > 0 && !in.read(&(*configText)[0], static_cast<std::streamsize>(n)))
                        return bad("fewer than " + count + " bytes follow");
                    for (char c : *configText)
                        lineNo += c == '\n';
                    if (in.peek() == '\n') // the line end after the bytes
                        in.get();
                    configText = nullptr;
                    // A state of its own that no header can select, since "[bytes]" is refused as
                    // unknown. Until the next header, only blank lines and '#' lines pass.
                    section = "bytes";
                }
            } else if (section == "config-dir") {
                sc.configDirs.push_back(arg.empty() ? "network_sync" : arg);
            } else if (section == "object") {
                if (arg.empty())
                    return bad("object needs a path");
                Object o;
                o.path = arg;
                o.id = objectId(arg);
                // Taken from the default id; a later "id" line does not change the type, which has
                // its own line.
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
            // getline sets eof when the last line has no line end, so none is added: a text ending
            // in "b" stays that way.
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
            if (word == "expect") {
                size_t sp2 = rest.find_first_of(" \t");
                std::string iface = rest.substr(0, sp2),
                            answer = sp2 == std::string::npos ? "" : trim(rest.substr(sp2));
                // The answer is the whole rest of the line, so "wan true now" gives "true now" and
                // is refused.
                if (iface.empty() || (answer != "true" && answer != "false" && answer != "error"))
                    return bad("expect IFNAME true|false|error");
                sc.expect.push_back({iface, answer});
                continue;
            }
            return bad("text outside a section");
        }
        if (section == "bytes")
            return bad("text after counted bytes, before the next section");
        std::string err;
        if (section == "bus") {
            if (word == "missing" && rest.empty()) {
                sc.busMissing = true;
            } else if (word == "no-hello" && rest.empty()) {
                sc.noHello = true;
            } else if (word == "hello-version") {
                sc.helloVersion = std::atoi(rest.c_str());
            } else if (word == "after-hello" || word == "on-lookup") {
                Action a;
                // The whole rest goes in as the word with an empty argument, so "delay 5" is an
                // unknown step here. The kind test below then turns away "reply-no-data", which
                // parses without an argument.
                if (!parseAction(rest, "", a, err))
                    return bad(err);
                if (a.kind != Action::HANGUP && a.kind != Action::TRUNCATED && a.kind != Action::OVERSIZE &&
                    a.kind != Action::SILENT)
                    return bad(word + " takes hangup, truncated, oversize or silent");
                (word == "after-hello" ? sc.afterHello : sc.onLookup).push_back(a);
            } else {
                return bad("unknown bus setting '" + word + "'");
            }
        } else if (section == "object") {
            // The section becomes "object" only after an object was added, so back() exists.
            Object &o = sc.objects.back();
            // This and the id and type lines come before the terminal test, so they may also
            // follow a finished answer.
            if (word == "no-method" && rest.empty()) {
                o.hasStatus = false;
                continue;
            }
            if (word == "id" || word == "type") {
                char *end = nullptr;
                // Base 0 takes 0x10 as 16 and 010 as 8. The upper bound matters where unsigned
                // long is wider than 32 bits, as the cast would drop the high part.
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
                // Each round parses the whole text gathered so far, and a line is read only while
                // the JSON is incomplete. Lines taken here bypass the main loop, so one that
                // begins with '[' is JSON and not a header.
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
            // Unlike an object's id, the word may be 0. A name of 15 characters passes and one of
            // 16 does not.
            if (rest.empty() || *end != '\0' || v > 0xffffffffUL || word.size() > 15)
                return bad("driver lines are: IFNAME STATUSWORD");
            sc.driver.push_back({word, static_cast<uint32_t>(v)});
        }
    }
    // From here on every object's list is non-empty and ends in a terminal step; one that stops at
    // a reply, or has no steps, gets a STATUS with Action's default code.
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

// Binary mode keeps line ends as they are, which the byte counts rely on. The raw text is handed
// out before parsing, so a caller has it even when the parse fails; if the file cannot be opened,
// neither out nor text is touched.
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
