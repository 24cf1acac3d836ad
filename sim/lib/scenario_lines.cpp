// SPDX-License-Identifier: ISC
// The lines of each section of a scenario: the top lines (title, expect),
// the bus settings, an object's steps and replies, the driver rows.
#include <cstdlib>
#include <map>
#include <string>

#include "hex_bytes.h"
#include "json_blobmsg.h"
#include "scenario_parser.h"
#include "wire.h"

namespace sim {

namespace {

// Turns the lines of each scenario section into fields of sc_, checking a line's form and the
// count limits before anything is stored there. A handler gets the line's first word and the rest,
// and returns true or the result of bad() with a message. Bus settings and object steps share
// parseAction, which leaves its message in err for the caller to report. A JSON reply is the one
// step that reads on over further lines, moving line_ and lineNo_ with it. The running totals
// busSettings_ and repliesBytes_ bound what the lines add up to.
bool parseAction(const std::string &word, const std::string &arg, Action &a, std::string &err) {
    if (word == "reply-raw") {
        a.kind = Action::REPLY;
        a.raw = true;
        return parseHexBytes(arg, a.bytes, err);
    }
    static const std::map<std::string, Action::Kind> plain = {
        {"reply-no-data", Action::REPLY_NO_DATA}, {"silent", Action::SILENT},     {"hangup", Action::HANGUP},
        {"truncated", Action::TRUNCATED},         {"oversize", Action::OVERSIZE},
    };
    auto p = plain.find(word);
    if (p != plain.end()) {
        a.kind = p->second;
        // With an argument present, the comma expression sets err and yields false.
        return arg.empty() || (err = word + " takes no argument", false);
    }
    if (word == "delay" || word == "status") {
        char *end = nullptr;
        // Base 10 here, so 010 is ten; objectLine reads ids in base 0, where 010 is eight.
        long v = std::strtol(arg.c_str(), &end, 10);
        // end must reach the end of the text, so "10ms" stops at 'm' and is refused.
        if (arg.empty() || *end != '\0' || v < 0 || v > 2147483647L) {
            err = word + " needs a number from 0 to 2147483647";
            return false;
        }
        a.kind = word == "delay" ? Action::DELAY : Action::STATUS;
        (word == "delay" ? a.ms : a.code) = static_cast<int>(v);
        return true;
    }
    err = "unknown step '" + word + "'";
    return false;
}

} // namespace

// Whether the last step ends the answer, so that nothing may follow it. Replies and delays leave
// it open, and so does an empty list.
bool terminal(const std::vector<Action> &v) {
    if (v.empty())
        return false;
    Action::Kind k = v.back().kind;
    return k == Action::STATUS || k == Action::SILENT || k == Action::HANGUP || k == Action::TRUNCATED ||
           k == Action::OVERSIZE;
}

bool Parser::topLine(const std::string &word, const std::string &rest) {
    if (rest.size() > kMaxLineBytes)
        return bad("a line of more than " + std::to_string(kMaxLineBytes) + " bytes");
    if (word == "title:") {
        sc_.title = rest;
        return true;
    }
    if (word == "simulated-only:") {
        // An empty simulatedOnly means a real kernel can play the scenario, so a line without a
        // reason still needs some text.
        sc_.simulatedOnly = rest.empty() ? "the scenario says so" : rest;
        return true;
    }
    if (word == "scripted:") {
        if (rest.empty())
            return bad("scripted: needs its reason: what the router's daemon cannot be made to do");
        sc_.scripted = rest;
        return true;
    }
    if (word != "expect")
        return bad("text outside a section");
    // expect IFNAME WORD [the one line of standard error]
    size_t sp = rest.find_first_of(" \t");
    // When there is no blank, sp is npos and substr takes the whole line. "wan error no reply"
    // gives wan, then error, then "no reply" as the expected standard error.
    std::string iface = rest.substr(0, sp), tail = sp == std::string::npos ? "" : trim(rest.substr(sp));
    size_t sp2 = tail.find_first_of(" \t");
    std::string answer = tail.substr(0, sp2), err = sp2 == std::string::npos ? "" : trim(tail.substr(sp2));
    if (iface.empty() || answer.empty())
        return bad("expect IFNAME true|false|error [STANDARD-ERROR]: the line names no " +
                   std::string(iface.empty() ? "interface" : "answer"));
    if (answer != "true" && answer != "false" && answer != "error")
        return bad("expect IFNAME true|false|error [STANDARD-ERROR]: '" + answer.substr(0, 64) +
                   "' is none of true, false and error");
    if (sc_.expect.size() >= kMaxExpect)
        return bad("more than " + std::to_string(kMaxExpect) + " expect lines");
    // insert yields false in second when the interface already has an expect line, so each has one
    // answer.
    if (!ifaces_.insert(iface).second)
        return bad("a second expect line for " + iface);
    sc_.expect.push_back({iface, answer, err, lineNo_});
    return true;
}

bool Parser::busLine(const std::string &word, const std::string &rest) {
    // Every line of the section counts, repeated settings too; the 65th is refused.
    if (++busSettings_ > kMaxBusSettings)
        return bad("more than " + std::to_string(kMaxBusSettings) + " bus settings");
    // The word counts only when it stands alone: "missing now" falls through to the unknown
    // setting message.
    if (word == "missing" && rest.empty()) {
        sc_.busMissing = true;
    } else if (word == "no-hello" && rest.empty()) {
        sc_.noHello = true;
    } else if (word == "hello-version") {
        char *end = nullptr;
        long v = std::strtol(rest.c_str(), &end, 10);
        if (rest.empty() || *end != '\0' || v < 0 || v > 255)
            return bad("hello-version needs a number from 0 to 255");
        sc_.helloVersion = static_cast<int>(v);
    } else if (word == "after-hello" || word == "on-lookup") {
        Action a;
        std::string err;
        // The setting's value is itself the step word and is parsed with no argument, so delay and
        // status, which need a number, fail here.
        if (!parseAction(rest, "", a, err))
            return bad(err);
        // parseAction also accepts steps that make no sense as a bus fault, such as reply-no-data;
        // only those that end the exchange pass.
        if (a.kind != Action::HANGUP && a.kind != Action::TRUNCATED && a.kind != Action::OVERSIZE &&
            a.kind != Action::SILENT)
            return bad(word + " takes hangup, truncated, oversize or silent");
        (word == "after-hello" ? sc_.afterHello : sc_.onLookup).push_back(a);
    } else {
        return bad("unknown bus setting '" + word + "'");
    }
    return true;
}

bool Parser::objectLine(const std::string &word, const std::string &rest) {
    // Lines belong to the object added last, so the list must not be empty here.
    Object &o = sc_.objects.back();
    if (word == "no-method" && rest.empty()) {
        o.hasStatus = false;
        return true;
    }
    if (word == "id" || word == "type") {
        char *end = nullptr;
        // Base 0 takes 0x10 as 16 and 010 as 8. Zero is refused below.
        unsigned long v = std::strtoul(rest.c_str(), &end, 0);
        if (rest.empty() || *end != '\0' || v == 0 || v > 0xffffffffUL)
            return bad(word + " needs a non-zero 32-bit number");
        (word == "id" ? o.id : o.type) = static_cast<uint32_t>(v);
        o.idsGiven = true;
        return true;
    }
    // The lines handled above are no steps, so no-method, id and type may still come after the
    // answer has ended.
    if (terminal(o.status))
        return bad("step after the answer has ended");
    if (o.status.size() >= kMaxSteps)
        return bad("more than " + std::to_string(kMaxSteps) + " steps in one object's answer");
    Action a;
    std::string err;
    if (word == "reply" || word == "reply-other-seq") {
        a.kind = word == "reply" ? Action::REPLY : Action::REPLY_OTHER_SEQ;
        // reply() has already reported its failure, so no second message is made.
        if (!reply(word, rest, a.bytes))
            return false;
    } else if (!parseAction(word, rest, a, err)) {
        return bad(err);
    }
    // reply() bounds the JSON text; this bounds the fields it became, and the bytes of reply-raw,
    // which never pass through reply().
    if (a.bytes.size() > kMaxReplyBytes)
        return bad(word + ": more than " + std::to_string(kMaxReplyBytes) + " bytes of fields in one reply");
    // The sum runs over the replies of all objects: eight of the full 1 MiB fit, and one byte more
    // is refused.
    repliesBytes_ += a.bytes.size();
    if (repliesBytes_ > kMaxRepliesBytes)
        return bad("more than " + std::to_string(kMaxRepliesBytes) + " bytes of fields in the replies together");
    o.status.push_back(a);
    return true;
}

// One line, or a block as "ubus call" prints it: read on until the JSON
// is complete, each line once.
bool Parser::reply(const std::string &word, const std::string &first, std::vector<uint8_t> &bytes) {
    // nextLine moves lineNo_ on through the block, so the start is kept for the messages.
    int from = lineNo_;
    JsonStream json;
    Fields b;
    std::string err;
    size_t read = first.size();
    // A first line over the bound is not parsed; r stays JSON_INCOMPLETE, the loop is skipped, and
    // the size check below reports it.
    JsonResult r = read <= kMaxReplyBytes ? json.feed(first, b, err) : JSON_INCOMPLETE;
    bool ok = true;
    while (r == JSON_INCOMPLETE && read <= kMaxReplyBytes && nextLine(ok)) {
        // The 1 is for the line break, which is given back to the JSON text when the line is fed.
        read += line_.size() + 1;
        // the line that would cross the bound is never parsed
        if (read > kMaxReplyBytes)
            break;
        r = json.feed("\n" + line_, b, err);
    }
    // nextLine cleared ok, so this is a failure and not merely the end of the text.
    if (!ok)
        return false;
    // Tested before r, which is still JSON_INCOMPLETE when the bound stopped the reading;
    // otherwise the message would say that the JSON does not end.
    if (read > kMaxReplyBytes) {
        lineNo_ = from;
        return bad(word + ": more than " + std::to_string(kMaxReplyBytes) + " bytes of JSON in one reply");
    }
    if (r != JSON_OK) {
        lineNo_ = from; // where the reply began
        return bad(word + ": " + (r == JSON_INCOMPLETE ? "the JSON does not end" : err));
    }
    // The caller's bytes are set only once the whole object has been read.
    bytes = b.bytes();
    return true;
}

namespace {

// An error's name as the kernel's headers spell it: E and 1 to 15 capitals
// or digits.
bool errorNameLike(const std::string &w) {
    if (w.size() < 2 || w.size() > 16 || w[0] != 'E')
        return false;
    for (char c : w)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    return true;
}

} // namespace

// IFNAME STATUSWORD, or IFNAME error [NAME] CODE: the driver fails the
// request with that error, by its name where the capture gave one and by
// its number on the router's processor
bool Parser::driverLine(const std::string &word, const std::string &rest) {
    // The blank is part of the test: a bare "error" is taken as a status word and refused, since
    // it is no number.
    bool fails = rest.compare(0, 6, "error ") == 0;
    std::string number = fails ? trim(rest.substr(6)) : rest, errorName;
    size_t blank = number.find(' ');
    // "error EOPNOTSUPP 95" splits into the name EOPNOTSUPP and the number 95; "error 95" has no
    // inner blank and leaves the name empty.
    if (fails && blank != std::string::npos) {
        errorName = number.substr(0, blank);
        number = trim(number.substr(blank + 1));
    }
    char *end = nullptr;
    unsigned long v = std::strtoul(number.c_str(), &end, 0);
    // A status word may be 0, but an error code may not, because 0 in DriverRow means no error.
    // Names stop at 15 bytes, as Linux interface names do.
    if (number.empty() || *end != '\0' || v > 0xffffffffUL || word.size() > 15 || (fails && (v == 0 || v > 4095)) ||
        (!errorName.empty() && !errorNameLike(errorName)))
        return bad("driver lines are: IFNAME STATUSWORD, or IFNAME error [NAME] CODE (NAME as EOPNOTSUPP, CODE 1 to "
                   "4095)");
    // the driver's table is read by words: a name is one
    for (char c : word)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f)
            return bad("an interface name in a driver line has no blank or control byte");
    if (sc_.driver.size() >= kMaxDriverRows)
        return bad("more than " + std::to_string(kMaxDriverRows) + " driver lines");
    // Just one of word and error is filled in; the other keeps its 0.
    DriverRow row;
    row.name = word;
    if (fails)
        row.error = static_cast<int>(v), row.errorName = errorName;
    else
        row.word = static_cast<uint32_t>(v);
    sc_.driver.push_back(row);
    return true;
}

bool Parser::packagesHeader() {
    if (sc_.hasPackages)
        return bad("a second [packages] section: a router has one package database");
    // No word means opkg, the same as naming it.
    if (arg_ != "" && arg_ != "opkg" && arg_ != "apk")
        return bad("[packages " + arg_.substr(0, 64) + "]: the database is opkg's (no word, or opkg) or apk's (apk)");
    sc_.hasPackages = true;
    sc_.packageDb = arg_ == "apk" ? PackageDb::APK : PackageDb::OPKG;
    return true;
}

bool Parser::packageLine(const std::string &word, const std::string &rest) {
    const std::string form = "[packages]: NAME VERSION, a package of libubox, libubus, libuci, ubusd, uci or netifd "
                             "at a version such as 2019-06-16-4df34a4d-3 or 2024.03.29~eb9bcb64-r1";
    // Needed only for the call: the line is stored as written, and the date and commit are dropped
    // once the form has been checked.
    std::string date, commit;
    if (packageSource(word).empty())
        return bad(form + ": '" + word.substr(0, 64) + "' is none of those packages");
    if (!packageVersion(rest, date, commit))
        return bad(form + ": " + word + "'s version '" + rest.substr(0, 64) + "' is in neither form");
    // Compared by full name, so libubox and libubox20240329 may both be listed although they share
    // a source.
    for (const Package &p : sc_.packages)
        if (p.name == word)
            return bad("[packages]: " + word + " is given twice");
    if (sc_.packages.size() >= kMaxPackages)
        return bad("[packages]: more than " + std::to_string(kMaxPackages) + " packages");
    sc_.packages.push_back({word, rest});
    return true;
}

} // namespace sim
