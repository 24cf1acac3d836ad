// SPDX-License-Identifier: ISC
#include "scenario_parser.h"

#include <algorithm>
#include <cstdlib>
#include <string>

namespace sim {

namespace {

// Turns a scenario's text into a Scenario, line by line. run() pulls the lines; one that begins
// with '[' goes to header(), which sets section_, arg_ and perhaps configText_, and any other goes
// to body(), which picks its reader by that state. Counted sections leave the line loop and take
// raw bytes from the same stream. A parse error travels up as false with its words in error_, and
// the first one ends the loop. Once the lines are read, run() fills in defaults and makes a last
// check of the whole.
uint32_t objectId(const std::string &path) {
    uint32_t h = 2166136261u;
    // FNV-1a over the path's bytes, so a path has the same id in each run. The cast keeps a byte
    // above 0x7f from being sign-extended into the upper bits.
    for (char c : path)
        h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    return h ? h : 1;
}

} // namespace

std::string trim(const std::string &s) {
    size_t b = s.find_first_not_of(" \t\r");
    // Empty or all blank; without this, b would be npos and substr would throw.
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(" \t\r");
    // For " \ta b\r", b is 2 and e is 4, so three characters are kept: "a b".
    return s.substr(b, e - b + 1);
}

bool Parser::run(std::string &error) {
    sc_ = Scenario();
    bool ok = true;
    // nextLine() returns false both at the end of the text and on a CR, but clears ok only for the
    // CR. Empty lines go to body() too, since a file's text must keep them.
    while (ok && nextLine(ok))
        ok = !line_.empty() && line_[0] == '[' ? header() : body();
    if (!ok) {
        error = error_;
        return false;
    }
    // An object whose actions do not end its answer gets a closing STATUS with Action's default
    // values.
    for (Object &o : sc_.objects)
        if (!terminal(o.status)) {
            Action a;
            a.kind = Action::STATUS;
            o.status.push_back(a);
        }
    if (sc_.title.empty())
        sc_.title = name_;
    // This needs the finished scenario, so it comes after the loop and the defaults; no single
    // line is to blame, and the error carries only the name.
    std::string form = scriptedForm(sc_);
    if (!form.empty() && sc_.scripted.empty()) {
        error = name_ + ": " + form + " is played by the scripted daemon only: say why in a line 'scripted: REASON'";
        return false;
    }
    return true;
}

// Returns false so that a caller can report and fail in one statement; the message reads
// NAME:LINE: WORDS.
bool Parser::bad(const std::string &m) {
    error_ = name_ + ":" + std::to_string(lineNo_) + ": " + m;
    return false;
}

// A CR before a line's end would be kept in a file's text or a value, and
// change the answer in silence; in counted bytes it is data.
bool Parser::nextLine(bool &ok) {
    if (!std::getline(in_, line_))
        return false;
    lineNo_++;
    if (line_.empty() || line_.back() != '\r')
        return true;
    ok = bad("the line ends with CR (CR LF line ends); a scenario has LF line ends: convert the file, for "
             "example with dos2unix, or put the CR in a counted section");
    return false;
}

bool Parser::afterCounted() {
    // The search begins one byte early, at the line end of the counted header, so a section that
    // follows at once is found with 0 bytes before it. With countedAt_ 20 and "ab\n[bus]" there,
    // next is 22 and found is 3, then 2 without the closing line end.
    size_t next = text_.find("\n[", countedAt_ > 0 ? countedAt_ - 1 : 0);
    size_t found = (next == std::string::npos ? text_.size() : next + 1) - countedAt_;
    // the line end that closes the bytes is not theirs
    if (found > 0 && text_[countedAt_ + found - 1] == '\n')
        found--;
    // the header without its count: the bytes up to the next line that
    // begins with [
    std::string uncounted = countedHeader_.substr(0, countedHeader_.rfind(' ')) + "]";
    return bad("text after counted bytes, before the next section: " + countedHeader_ + " on line " +
               std::to_string(countedLine_) + " counts " + std::to_string(countedN_) + " bytes, and " +
               std::to_string(found) + " come before the next section: make the count " + std::to_string(found) +
               ", or drop it (" + uncounted + ") where no line of the section begins with [");
}

bool Parser::header() {
    size_t close = line_.find(']');
    if (close == std::string::npos)
        return bad("unterminated section header");
    if (++sections_ > kMaxSections)
        return bad("more than " + std::to_string(kMaxSections) + " sections");
    // "[config wan 12]" gives section_ "config" and arg_ "wan 12"; fileSection() splits the
    // argument further.
    std::string head = trim(line_.substr(1, close - 1));
    size_t sp = head.find(' ');
    section_ = head.substr(0, sp);
    arg_ = sp == std::string::npos ? "" : trim(head.substr(sp + 1));
    // Ends the previous file's text before fileSection() can append to a list, so the old pointer
    // is not used after that.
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
    if (section_ == "packages")
        return packagesHeader();
    // [bus] and [driver] need no setup: section_ alone steers body() to their lines.
    return section_ == "bus" || section_ == "driver" ||
           bad("unknown section [" + section_.substr(0, 64) +
               "]; the sections are [bus], [object PATH], [driver], [config PKG], [changes PKG], [config-dir] and "
               "[packages]");
}

// A package name becomes a file name: a plain one, each file once.
bool Parser::packageName(const std::string &pkg, const std::string &folder) {
    if (!plainName(pkg))
        return bad("[" + section_ + " " + pkg + "]: a package name is 1 to " + std::to_string(kMaxNameBytes) +
                   " letters, digits, '_' or '-'");
    // The folder is part of the key: a package may have both [config] and [changes], but [config]
    // and [config-dir] of one package clash.
    if (!files_.insert(folder + "/" + pkg).second)
        return bad(folder + "/" + pkg + " is given twice");
    return true;
}

// [config PKG N]: exactly the N bytes after this line, whatever they
// hold; otherwise the lines up to the next that begins with '['
bool Parser::fileSection() {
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
    // Taken after push_back, so it points at the element in the list. Without a count it stays
    // set, and body() appends the lines to it.
    configText_ = &list.back().second;
    return count.empty() || counted(count);
}

bool Parser::counted(const std::string &count) {
    if (count.find_first_not_of("0123456789") != std::string::npos)
        return bad("a byte count is a number: [" + section_ + " PKG N]");
    std::streamoff at = in_.tellg();
    // tellg() gives -1 when the header was the last line and had no line end; then no bytes are
    // left.
    size_t left = at < 0 ? 0 : text_.size() - static_cast<size_t>(at);
    countedHeader_ = "[" + section_ + " " + arg_ + "]";
    countedLine_ = lineNo_;
    countedAt_ = text_.size() - left;
    // compared as digits: a count of any length is refused before anything is taken
    std::string digits = count.substr(std::min(count.find_first_not_of('0'), count.size()));
    std::string room = std::to_string(left);
    // With 95 bytes left, "100" is refused as longer and "96" as greater, while "95" passes. What
    // passes is at most left, so stoull cannot overflow.
    if (digits.size() > room.size() || (digits.size() == room.size() && digits > room))
        return bad("fewer than " + count + " bytes follow");
    size_t n = digits.empty() ? 0 : static_cast<size_t>(std::stoull(digits));
    countedN_ = n;
    configText_->resize(n);
    if (n > 0 && !in_.read(&(*configText_)[0], static_cast<std::streamsize>(n)))
        return bad("fewer than " + count + " bytes follow");
    lineNo_ += static_cast<int>(std::count(configText_->begin(), configText_->end(), '\n'));
    if (in_.peek() == '\n') // the line end after the bytes
        in_.get();
    configText_ = nullptr;
    // No header sets this name. Until the next header, body() accepts only blank lines and '#'
    // lines, and sends others to afterCounted().
    section_ = "bytes";
    return true;
}

bool Parser::body() {
    if (configText_ != nullptr) {
        // configuration text is kept byte for byte
        *configText_ += line_;
        // getline drops the line end; eof here means that the last line had none, so none is
        // added.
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
    // section_ is empty only before the first header.
    if (section_.empty())
        return topLine(word, rest);
    if (section_ == "bytes")
        return afterCounted();
    if (section_ == "bus")
        return busLine(word, rest);
    if (section_ == "object")
        return objectLine(word, rest);
    if (section_ == "packages")
        return packageLine(word, rest);
    return driverLine(word, rest);
}

} // namespace sim
