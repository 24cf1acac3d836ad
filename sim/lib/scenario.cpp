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
#include "probe_facts.h"
#include "scenario_parser.h"
#include "wire.h"

namespace sim {

// Loads a scenario from disk within a size bound, has Parser turn its text into a Scenario, works
// out what must play its bus, and writes its configuration into open folders. loadScenario passes
// its bytes to parseScenarioText, where exceptions become an error message. writeScenarioFiles
// goes through putFiles and putFile to createFile, which reports failure through errno. plainName
// guards the names before a file or folder is made from them.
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
    // O_NONBLOCK lets the open of a FIFO return at once; this test on the open descriptor then
    // refuses it, so the type checked is that of the file that is read.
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
    // The size is tested before each read, so the text held passes the limit by at most one chunk.
    // A read of 0 is the end of the file.
    while (bytes.size() <= kMaxScenarioBytes && (n = read(fd, chunk, sizeof chunk)) != 0) {
        // A signal came before any data; the read is tried again.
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
        // Reading stopped early, so st_size usually gives the true size: a 40 MiB file is reported
        // as 41943040 bytes. The count read wins when the file grew after fstat.
        error = "scenario " + path + " is " + std::to_string(std::max<long long>(st.st_size, bytes.size())) +
                " bytes, more than the " + std::to_string(kMaxScenarioBytes) + " bytes a scenario may have";
        return false;
    }
    // Set before parsing, so the caller has the bytes even when the parse fails.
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
    // Stops at the first failure; files made before it stay.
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
    // O_EXCL makes an existing name, even a dangling link, an error, so a descriptor here means
    // this call made the file.
    int fd = openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    bool ok = fd >= 0;
    for (size_t at = 0; ok && at < text.size();) {
        ssize_t n = write(fd, text.data() + at, text.size() - at);
        // A short write moves on by what was written, an interrupted one repeats from the same
        // place, and a write of 0 bytes counts as failure, so the loop cannot spin on it.
        ok = n > 0 || (n < 0 && errno == EINTR);
        at += n > 0 ? static_cast<size_t>(n) : 0;
    }
    // close can report a write error that came late, so its failure counts too.
    if (fd >= 0 && close(fd) != 0)
        ok = false;
    if (!ok && fd >= 0) {
        // unlinkat may change errno, and the caller needs the first cause.
        int err = errno;
        unlinkat(folder, name.c_str(), 0); // nothing half written stays
        errno = err;
    }
    return ok;
}

int statusOf(const std::string &word) {
    // Any word other than true or false gives the error status.
    return word == "true" ? WANPROBE_EXIT_TRUE : word == "false" ? WANPROBE_EXIT_FALSE : WANPROBE_EXIT_ERROR;
}

bool writeScenarioFiles(const Scenario &sc, int config, int changes, std::string &error) {
    if (!putFiles(config, sc.configs, error))
        return false;
    // The folders follow the files, so a package given as both fails here: mkdirat refuses a name
    // that exists.
    for (auto &d : sc.configDirs)
        if (!plainName(d) || mkdirat(config, d.c_str(), 0755) != 0) {
            error = "cannot make the folder " + d;
            return false;
        }
    return putFiles(changes, sc.changes, error);
}

namespace {

// Names the first thing in an object that needs the scripted daemon, or "" for none. Replies,
// delays, statuses and silence fall to the default and need no script.
std::string stepForm(const Object &o) {
    if (o.idsGiven)
        return "[object " + o.path + "]'s id or type, which the router's daemon picks itself";
    for (const Action &a : o.status) {
        switch (a.kind) {
        case Action::REPLY_OTHER_SEQ:
            return "[object " + o.path + "]'s reply-other-seq";
        case Action::REPLY_NO_DATA:
            return "[object " + o.path + "]'s reply-no-data";
        case Action::HANGUP:
            return "[object " + o.path + "]'s hangup";
        case Action::TRUNCATED:
            return "[object " + o.path + "]'s truncated";
        case Action::OVERSIZE:
            return "[object " + o.path + "]'s oversize";
        default:
            break;
        }
    }
    return "";
}

} // namespace

std::string scriptedForm(const Scenario &sc) {
    if (sc.noHello)
        return "[bus] no-hello";
    // 0 stands for no version given.
    if (sc.helloVersion != 0)
        return "[bus] hello-version " + std::to_string(sc.helloVersion);
    if (!sc.afterHello.empty())
        return "[bus] after-hello";
    if (!sc.onLookup.empty())
        return "[bus] on-lookup";
    for (size_t i = 0; i < sc.objects.size(); i++) {
        // Only earlier objects are compared, so a repeated path is reported at its second use,
        // before that object's own steps are looked at.
        for (size_t j = 0; j < i; j++)
            if (sc.objects[j].path == sc.objects[i].path)
                return "[object " + sc.objects[i].path + "] given twice";
        std::string form = stepForm(sc.objects[i]);
        if (!form.empty())
            return form;
    }
    return "";
}

// The order decides: a missing bus wins over a scripted one. It reads sc.scripted and does not
// call scriptedForm, so that field must be filled in beforehand.
Bus busOf(const Scenario &sc) {
    if (sc.busMissing)
        return Bus::NONE;
    if (!sc.scripted.empty())
        return Bus::SCRIPTED;
    // Only a configuration file named network counts here, not a folder or saved changes of that
    // name.
    if (sc.objects.empty())
        for (const auto &c : sc.configs)
            if (c.first == "network")
                return Bus::SERVICE;
    return Bus::ROUTER;
}

const char *busName(Bus bus) {
    switch (bus) {
    case Bus::NONE:
        return "none";
    case Bus::SCRIPTED:
        return "scripted";
    case Bus::SERVICE:
        return "service";
    default:
        return "router";
    }
}

} // namespace sim
