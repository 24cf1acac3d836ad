// SPDX-License-Identifier: ISC
#include "scenario.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "hex_bytes.h"
#include "json_blobmsg.h"
#include "probe_constants.h"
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
        return arg.empty() || (err = word + " takes no argument", false);
    }
    if (word == "delay" || word == "status") {
        char *end = nullptr;
        long v = std::strtol(arg.c_str(), &end, 10);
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

// The folder a section's file goes to, and the name it has there.
struct FileSection {
    const char *folder;
    std::vector<std::pair<std::string, std::string>> Scenario::*list;
};

class Parser {
  public:
    Parser(const std::string &text, const std::string &name, Scenario &sc)
        : in_(text), size_(text.size()), name_(name), sc_(sc) {}

    bool run(std::string &error) {
        sc_ = Scenario();
        bool ok = true;
        while (ok && std::getline(in_, line_)) {
            lineNo_++;
            ok = !line_.empty() && line_[0] == '[' ? header() : body();
        }
        if (!ok) {
            error = error_;
            return false;
        }
        for (Object &o : sc_.objects)
            if (!terminal(o.status)) {
                Action a;
                a.kind = Action::STATUS;
                o.status.push_back(a);
            }
        if (sc_.title.empty())
            sc_.title = name_;
        return true;
    }

  private:
    std::istringstream in_;
    size_t size_;
    const std::string &name_;
    Scenario &sc_;
    std::string line_, section_, arg_, error_;
    int lineNo_ = 0;
    std::string *configText_ = nullptr;
    std::set<std::string> files_;  // "folder/name" of each file section, once each
    std::set<std::string> ifaces_; // of the expect lines, once each
    size_t sections_ = 0, busSettings_ = 0, repliesBytes_ = 0;

    bool bad(const std::string &m) {
        error_ = name_ + ":" + std::to_string(lineNo_) + ": " + m;
        return false;
    }

    bool header() {
        size_t close = line_.find(']');
        if (close == std::string::npos)
            return bad("unterminated section header");
        if (++sections_ > kMaxSections)
            return bad("more than " + std::to_string(kMaxSections) + " sections");
        std::string head = trim(line_.substr(1, close - 1));
        size_t sp = head.find(' ');
        section_ = head.substr(0, sp);
        arg_ = sp == std::string::npos ? "" : trim(head.substr(sp + 1));
        configText_ = nullptr;
        if (section_ == "config" || section_ == "changes")
            return fileSection();
        if (section_ == "config-dir") {
            std::string pkg = arg_.empty() ? "network_sync" : arg_;
            if (!packageName(pkg, "/etc/config"))
                return false;
            sc_.configDirs.push_back(pkg);
            return true;
        }
        if (section_ == "object") {
            if (arg_.empty())
                return bad("object needs a path");
            if (arg_.size() > kMaxLineBytes)
                return bad("an object's path of more than " + std::to_string(kMaxLineBytes) + " bytes");
            if (sc_.objects.size() >= kMaxObjects)
                return bad("more than " + std::to_string(kMaxObjects) + " objects");
            Object o;
            o.path = arg_;
            o.id = objectId(arg_);
            o.type = o.id ^ 0x59b048d2u;
            sc_.objects.push_back(o);
            return true;
        }
        return section_ == "bus" || section_ == "driver" || bad("unknown section [" + section_.substr(0, 64) + "]");
    }

    // A package name becomes a file name: a plain one, each file once.
    bool packageName(const std::string &pkg, const std::string &folder) {
        if (!plainName(pkg))
            return bad("[" + section_ + " " + pkg + "]: a package name is 1 to " + std::to_string(kMaxNameBytes) +
                       " letters, digits, '_' or '-'");
        if (!files_.insert(folder + "/" + pkg).second)
            return bad(folder + "/" + pkg + " is given twice");
        return true;
    }

    // [config PKG N]: exactly the N bytes after this line, whatever they
    // hold; otherwise the lines up to the next that begins with '['
    bool fileSection() {
        std::string pkg = arg_, count;
        size_t space = arg_.find(' ');
        if (space != std::string::npos) {
            pkg = arg_.substr(0, space);
            count = trim(arg_.substr(space + 1));
        }
        if (pkg.empty())
            pkg = "network_sync";
        bool config = section_ == "config";
        if (!packageName(pkg, config ? "/etc/config" : "/tmp/.uci"))
            return false;
        auto &list = config ? sc_.configs : sc_.changes;
        list.push_back({pkg, ""});
        configText_ = &list.back().second;
        return count.empty() || counted(count);
    }

    bool counted(const std::string &count) {
        if (count.find_first_not_of("0123456789") != std::string::npos)
            return bad("a byte count is a number: [" + section_ + " PKG N]");
        std::streamoff at = in_.tellg();
        size_t left = at < 0 ? 0 : size_ - static_cast<size_t>(at);
        // compared as digits: a count of any length is refused before anything is taken
        std::string digits = count.substr(std::min(count.find_first_not_of('0'), count.size()));
        std::string room = std::to_string(left);
        if (digits.size() > room.size() || (digits.size() == room.size() && digits > room))
            return bad("fewer than " + count + " bytes follow");
        size_t n = digits.empty() ? 0 : static_cast<size_t>(std::stoull(digits));
        configText_->resize(n);
        if (n > 0 && !in_.read(&(*configText_)[0], static_cast<std::streamsize>(n)))
            return bad("fewer than " + count + " bytes follow");
        lineNo_ += static_cast<int>(std::count(configText_->begin(), configText_->end(), '\n'));
        if (in_.peek() == '\n') // the line end after the bytes
            in_.get();
        configText_ = nullptr;
        section_ = "bytes";
        return true;
    }

    bool body() {
        if (configText_ != nullptr) {
            // configuration text is kept byte for byte
            *configText_ += line_;
            if (!in_.eof())
                *configText_ += '\n';
            return true;
        }
        std::string t = trim(line_);
        if (t.empty() || t[0] == '#')
            return true;
        size_t sp = t.find_first_of(" \t");
        std::string word = t.substr(0, sp);
        std::string rest = sp == std::string::npos ? "" : trim(t.substr(sp));
        if (section_.empty())
            return topLine(word, rest);
        if (section_ == "bytes")
            return bad("text after counted bytes, before the next section");
        if (section_ == "bus")
            return busLine(word, rest);
        if (section_ == "object")
            return objectLine(word, rest);
        return driverLine(word, rest);
    }

    bool topLine(const std::string &word, const std::string &rest) {
        if (rest.size() > kMaxLineBytes)
            return bad("a line of more than " + std::to_string(kMaxLineBytes) + " bytes");
        if (word == "title:") {
            sc_.title = rest;
            return true;
        }
        if (word == "simulated-only:") {
            sc_.simulatedOnly = rest.empty() ? "the scenario says so" : rest;
            return true;
        }
        if (word != "expect")
            return bad("text outside a section");
        // expect IFNAME WORD [the one line of standard error]
        size_t sp = rest.find_first_of(" \t");
        std::string iface = rest.substr(0, sp), tail = sp == std::string::npos ? "" : trim(rest.substr(sp));
        size_t sp2 = tail.find_first_of(" \t");
        std::string answer = tail.substr(0, sp2), err = sp2 == std::string::npos ? "" : trim(tail.substr(sp2));
        if (iface.empty() || (answer != "true" && answer != "false" && answer != "error"))
            return bad("expect IFNAME true|false|error [STANDARD-ERROR]");
        if (sc_.expect.size() >= kMaxExpect)
            return bad("more than " + std::to_string(kMaxExpect) + " expect lines");
        if (!ifaces_.insert(iface).second)
            return bad("a second expect line for " + iface);
        sc_.expect.push_back({iface, answer, err, lineNo_});
        return true;
    }

    bool busLine(const std::string &word, const std::string &rest) {
        if (++busSettings_ > kMaxBusSettings)
            return bad("more than " + std::to_string(kMaxBusSettings) + " bus settings");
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
            if (!parseAction(rest, "", a, err))
                return bad(err);
            if (a.kind != Action::HANGUP && a.kind != Action::TRUNCATED && a.kind != Action::OVERSIZE &&
                a.kind != Action::SILENT)
                return bad(word + " takes hangup, truncated, oversize or silent");
            (word == "after-hello" ? sc_.afterHello : sc_.onLookup).push_back(a);
        } else {
            return bad("unknown bus setting '" + word + "'");
        }
        return true;
    }

    bool objectLine(const std::string &word, const std::string &rest) {
        Object &o = sc_.objects.back();
        if (word == "no-method" && rest.empty()) {
            o.hasStatus = false;
            return true;
        }
        if (word == "id" || word == "type") {
            char *end = nullptr;
            unsigned long v = std::strtoul(rest.c_str(), &end, 0);
            if (rest.empty() || *end != '\0' || v == 0 || v > 0xffffffffUL)
                return bad(word + " needs a non-zero 32-bit number");
            (word == "id" ? o.id : o.type) = static_cast<uint32_t>(v);
            return true;
        }
        if (terminal(o.status))
            return bad("step after the answer has ended");
        if (o.status.size() >= kMaxSteps)
            return bad("more than " + std::to_string(kMaxSteps) + " steps in one object's answer");
        Action a;
        std::string err;
        if (word == "reply" || word == "reply-other-seq") {
            a.kind = word == "reply" ? Action::REPLY : Action::REPLY_OTHER_SEQ;
            if (!reply(word, rest, a.bytes))
                return false;
        } else if (!parseAction(word, rest, a, err)) {
            return bad(err);
        }
        if (a.bytes.size() > kMaxReplyBytes)
            return bad(word + ": more than " + std::to_string(kMaxReplyBytes) + " bytes of fields in one reply");
        repliesBytes_ += a.bytes.size();
        if (repliesBytes_ > kMaxRepliesBytes)
            return bad("more than " + std::to_string(kMaxRepliesBytes) + " bytes of fields in the replies together");
        o.status.push_back(a);
        return true;
    }

    // One line, or a block as "ubus call" prints it: read on until the JSON
    // is complete, each line once.
    bool reply(const std::string &word, const std::string &first, std::vector<uint8_t> &bytes) {
        int from = lineNo_;
        JsonStream json;
        hostwire::Buf b;
        std::string err;
        size_t read = first.size();
        JsonResult r = read <= kMaxReplyBytes ? json.feed(first, b, err) : JSON_INCOMPLETE;
        while (r == JSON_INCOMPLETE && read <= kMaxReplyBytes && std::getline(in_, line_)) {
            lineNo_++;
            read += line_.size() + 1;
            r = json.feed("\n" + line_, b, err);
        }
        if (read > kMaxReplyBytes) {
            lineNo_ = from;
            return bad(word + ": more than " + std::to_string(kMaxReplyBytes) + " bytes of JSON in one reply");
        }
        if (r != JSON_OK) {
            lineNo_ = from; // where the reply began
            return bad(word + ": " + (r == JSON_INCOMPLETE ? "the JSON does not end" : err));
        }
        bytes.assign(b.data, b.data + b.len);
        return true;
    }

    // IFNAME STATUSWORD, or IFNAME error CODE: the driver fails the
    // request with that error code
    bool driverLine(const std::string &word, const std::string &rest) {
        bool fails = rest.compare(0, 6, "error ") == 0;
        std::string number = fails ? trim(rest.substr(6)) : rest;
        char *end = nullptr;
        unsigned long v = std::strtoul(number.c_str(), &end, 0);
        if (number.empty() || *end != '\0' || v > 0xffffffffUL || word.size() > 15 || (fails && (v == 0 || v > 4095)))
            return bad("driver lines are: IFNAME STATUSWORD, or IFNAME error CODE (1 to 4095)");
        // the driver's table is read by words: a name is one
        for (char c : word)
            if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f)
                return bad("an interface name in a driver line has no blank or control byte");
        if (sc_.driver.size() >= kMaxDriverRows)
            return bad("more than " + std::to_string(kMaxDriverRows) + " driver lines");
        DriverRow row;
        row.name = word;
        if (fails)
            row.error = static_cast<int>(v);
        else
            row.word = static_cast<uint32_t>(v);
        sc_.driver.push_back(row);
        return true;
    }
};

} // namespace

bool plainName(const std::string &name) {
    if (name.empty() || name.size() > kMaxNameBytes)
        return false;
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-')
            return false;
    return true;
}

bool loadScenario(const std::string &path, Scenario &out, std::string &error, std::string *text) {
    // never waits on a FIFO, and takes no folder or device for a file
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        error = "cannot read scenario " + path + ": " + std::strerror(errno);
        if (fd >= 0)
            close(fd);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        error = "scenario " + path + " is not a regular file";
        return false;
    }
    // read up to one byte past the limit, so that a longer file is refused
    // without being held
    std::string bytes;
    char chunk[65536];
    ssize_t n = 0;
    while (bytes.size() <= kMaxScenarioBytes && (n = read(fd, chunk, sizeof chunk)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = "cannot read scenario " + path + ": " + std::strerror(errno);
            close(fd);
            return false;
        }
        bytes.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    if (bytes.size() > kMaxScenarioBytes) {
        error = "scenario " + path + " is " + std::to_string(std::max<long long>(st.st_size, bytes.size())) +
                " bytes, more than the " + std::to_string(kMaxScenarioBytes) + " bytes a scenario may have";
        return false;
    }
    if (text != nullptr)
        *text = bytes;
    return parseScenarioText(bytes, path, out, error);
}

bool parseScenarioText(const std::string &text, const std::string &name, Scenario &out, std::string &error) {
    try {
        Parser p(text, name, out);
        return p.run(error);
    } catch (const std::exception &e) {
        error = name + ": cannot be read (" + e.what() + ")";
        return false;
    }
}

namespace {

bool putFile(int folder, const std::string &name, const std::string &text, std::string &error) {
    if (createFile(folder, name, text, 0644))
        return true;
    error = "cannot write " + name + ": " + std::strerror(errno);
    return false;
}

// the reader lets no other name through; this holds also for a scenario
// built in code
bool putFiles(int folder, const std::vector<std::pair<std::string, std::string>> &files, std::string &error) {
    for (auto &f : files) {
        if (!plainName(f.first)) {
            error = "no plain file name: " + f.first;
            return false;
        }
        if (!putFile(folder, f.first, f.second, error))
            return false;
    }
    return true;
}

} // namespace

bool createFile(int folder, const std::string &name, const std::string &text, unsigned mode) {
    int fd = openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    bool ok = fd >= 0;
    for (size_t at = 0; ok && at < text.size();) {
        ssize_t n = write(fd, text.data() + at, text.size() - at);
        ok = n > 0 || (n < 0 && errno == EINTR);
        at += n > 0 ? static_cast<size_t>(n) : 0;
    }
    if (fd >= 0 && close(fd) != 0)
        ok = false;
    if (!ok && fd >= 0) {
        int err = errno;
        unlinkat(folder, name.c_str(), 0); // nothing half written stays
        errno = err;
    }
    return ok;
}

int statusOf(const std::string &word) {
    return word == "true" ? SIM_EXIT_TRUE : word == "false" ? SIM_EXIT_FALSE : SIM_EXIT_ERROR;
}

bool writeScenarioFiles(const Scenario &sc, int config, int changes, std::string &error) {
    if (!putFiles(config, sc.configs, error))
        return false;
    for (auto &d : sc.configDirs)
        if (!plainName(d) || mkdirat(config, d.c_str(), 0755) != 0) {
            error = "cannot make the folder " + d;
            return false;
        }
    return putFiles(changes, sc.changes, error);
}

} // namespace sim
