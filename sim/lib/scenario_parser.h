// SPDX-License-Identifier: ISC
// The scenario reader's parser, inside the library: the file's structure
// (sections, counted bytes) in scenario_parser.cpp, each section's lines in
// scenario_lines.cpp.
#pragma once

#include <cstddef>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "scenario.h"

namespace sim {

std::string trim(const std::string &s);
// whether an object's answer has ended (a final status, silence, a fault)
bool terminal(const std::vector<Action> &v);

class Parser {
  public:
    Parser(const std::string &text, const std::string &name, Scenario &sc)
        : in_(text), text_(text), name_(name), sc_(sc) {}

    bool run(std::string &error);

  private:
    std::istringstream in_;
    const std::string &text_;
    const std::string &name_;
    Scenario &sc_;
    std::string line_, section_, arg_, error_;
    int lineNo_ = 0;
    std::string *configText_ = nullptr;
    std::set<std::string> files_;  // "folder/name" of each file section, once each
    std::set<std::string> ifaces_; // of the expect lines, once each
    size_t sections_ = 0, busSettings_ = 0, repliesBytes_ = 0;
    // the last counted section: its header, the header's line, where its bytes begin
    std::string countedHeader_;
    int countedLine_ = 0;
    size_t countedAt_ = 0, countedN_ = 0;

    bool bad(const std::string &m);

    // The next line into line_; false at the end, or with the error of a
    // line that ends with CR.
    bool nextLine(bool &ok);

    // Text after a counted section's bytes: the header, its count, and the
    // bytes up to the next section.
    bool afterCounted();

    bool header();

    // A package name becomes a file name: a plain one, each file once.
    bool packageName(const std::string &pkg, const std::string &folder);

    // [config PKG N]: exactly the N bytes after this line, whatever they
    // hold; otherwise the lines up to the next that begins with '['
    bool fileSection();

    bool counted(const std::string &count);

    bool body();

    bool topLine(const std::string &word, const std::string &rest);

    bool busLine(const std::string &word, const std::string &rest);

    bool objectLine(const std::string &word, const std::string &rest);

    // One line, or a block as "ubus call" prints it: read on until the JSON
    // is complete, each line once.
    bool reply(const std::string &word, const std::string &first, std::vector<uint8_t> &bytes);

    // [packages] or [packages apk]: the router's database, opkg's or apk's, once
    bool packagesHeader();

    // NAME VERSION, of a package that carries one of the router's libraries
    bool packageLine(const std::string &word, const std::string &rest);

    // IFNAME STATUSWORD, or IFNAME error CODE: the driver fails the
    // request with that error code
    bool driverLine(const std::string &word, const std::string &rest);
};

} // namespace sim
