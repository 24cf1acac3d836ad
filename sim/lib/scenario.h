// SPDX-License-Identifier: ISC
// A scenario of the simulated router: configuration files, bus objects and
// their behaviour, driver status words. Read by the runner and the daemon.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "packages.h"

namespace sim {

// One step of a scripted answer.
struct Action {
    enum Kind {
        REPLY,           // DATA message carrying `bytes` as its field table
        REPLY_OTHER_SEQ, // the same, but with another request's seq
        REPLY_NO_DATA,   // DATA message without its DATA attribute
        DELAY,           // wait `ms` before the next step
        STATUS,          // STATUS message with `code`; ends the answer
        SILENT,          // send nothing more
        HANGUP,          // close the connection
        TRUNCATED,       // a frame shorter than its length field, then hang up
        OVERSIZE,        // a frame header claiming more than 1 MiB
    };
    Kind kind;
    std::vector<uint8_t> bytes;
    bool raw = false; // REPLY given as bytes (reply-raw), not as JSON
    int ms = 0;
    int code = 0;
};

struct Object {
    std::string path;
    uint32_t id = 0;       // derived from the path unless set
    uint32_t type = 0;     // likewise
    bool idsGiven = false; // by id or type lines
    bool hasStatus = true;
    std::vector<Action> status; // what "status" does, in order
};

// What the probe must answer when asked about an interface.
struct Expectation {
    std::string iface, word; // word: true, false or error
    std::string err;         // its standard error, one line; "" when empty
    int line = 0;            // its line in the scenario file
};

// A simulated interface: the status word it gives, or the error code it
// fails the request with, as the router's processor numbers it, and the
// error's name where the capture recorded it (played as the name means on
// the processor that replays it).
struct DriverRow {
    std::string name;
    uint32_t word = 0;
    int error = 0;
    std::string errorName;
};

struct Scenario {
    std::string title;
    std::vector<std::pair<std::string, std::string>> configs; // package, text
    std::vector<std::string> configDirs;                      // packages that are a directory
    std::vector<std::pair<std::string, std::string>> changes; // package, saved changes in /tmp/.uci
    bool hasPackages = false;                                 // a [packages] section: the router has a database
    PackageDb packageDb = PackageDb::OPKG;
    std::vector<Package> packages;
    bool busMissing = false;
    bool noHello = false; // accepts the connection and never greets
    int helloVersion = 0;
    std::vector<Action> afterHello; // HANGUP/TRUNCATED/OVERSIZE or empty
    std::vector<Action> onLookup;   // empty: answer normally
    std::vector<Object> objects;
    std::vector<DriverRow> driver;
    std::vector<Expectation> expect;
    std::string simulatedOnly; // why only the simulated router can play it; "" when a real kernel can
    std::string scripted;      // why the scripted daemon plays it; "" when the router's daemon does
};

// The first thing the scenario asks of its bus that only the scripted daemon
// plays ("" when the router's daemon can): a greeting that is not the
// router's, a fault after it or on a lookup, an answer that breaks the bus's
// rules or ends the connection, ids the daemon would pick itself, an object
// given twice.
std::string scriptedForm(const Scenario &sc);

// What plays the scenario's bus: no daemon (its bus is missing), the
// scripted daemon (it says why), the router's interface service on the
// router's daemon (it gives /etc/config/network and no objects of its
// own), or the router's daemon with the object server.
enum class Bus { NONE, SCRIPTED, SERVICE, ROUTER };
Bus busOf(const Scenario &sc);
// "none", "scripted", "service", "router"
const char *busName(Bus bus);
inline bool playsService(const Scenario &sc) {
    return busOf(sc) == Bus::SERVICE;
}

// A scenario file's size at most: a capture of a real router is some KiB.
constexpr size_t kMaxScenarioBytes = 16u << 20;
// A configuration package's name, which becomes a file name.
constexpr size_t kMaxNameBytes = 64;
// Counts a scenario may hold, far above a real capture (1 to 3 objects, 1 or
// 2 replies each), so that no file within its size holds a process for long
// or takes much of its memory. Past one, the reader refuses the file.
constexpr size_t kMaxSections = 256; // section headers of every kind
constexpr size_t kMaxObjects = 64;   // [object PATH]
constexpr size_t kMaxSteps = 256;    // steps of one object's answer
constexpr size_t kMaxExpect = 256;   // expect lines
constexpr size_t kMaxDriverRows = 256;
constexpr size_t kMaxBusSettings = 64;
constexpr size_t kMaxReplyBytes = 1u << 20;   // one reply, its JSON text and its fields: the bus's own limit
constexpr size_t kMaxRepliesBytes = 8u << 20; // the fields of every reply together
// one reply's JSON tables, arrays and commas, counted before it is parsed:
// json-c holds a table in some 800 bytes, so that 64 Ki of them take some
// 50 MiB
constexpr size_t kMaxReplyTokens = 131072;
constexpr size_t kMaxLineBytes = 4096; // a title, a reason, an object's path, an expect line

// 1 to kMaxNameBytes letters, digits, '_' or '-': no path, no dot.
bool plainName(const std::string &name);

// Makes the file name in the open folder, never through a link nor over a
// file that is there, with the whole text; false, with errno, and nothing
// left behind when it cannot.
bool createFile(int folder, const std::string &name, const std::string &text, unsigned mode);

// The exit status the probe gives with its word: 0 true, 1 false, 255 error
// (src/probe_facts.h).
int statusOf(const std::string &word);

// Writes the scenario's configuration files and folders into config and
// its saved changes into changes, open folders: each file made there, never
// through a path or a link; false with the reason.
bool writeScenarioFiles(const Scenario &sc, int config, int changes, std::string &error);

// Parses a scenario's text, named name in its messages; on failure returns
// false with a message naming the file and line. No input makes it throw.
bool parseScenarioText(const std::string &text, const std::string &name, Scenario &out, std::string &error);

// Parses a scenario file; on failure returns false with a message naming
// the file and line. text, when given, receives the file's bytes.
bool loadScenario(const std::string &path, Scenario &out, std::string &error, std::string *text = nullptr);

} // namespace sim
