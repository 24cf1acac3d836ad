// SPDX-License-Identifier: ISC
// Reads tests/data/config-files.txt: blocks that begin with "case N", then
// "file:" and "changes:" lines holding quoted strings.
#ifndef WANPROBE_TESTS_CONFIG_FILES_H
#define WANPROBE_TESTS_CONFIG_FILES_H

#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace config_files {

struct Case {
    int number = -1;
    std::map<std::string, std::string> fields; // "file", "changes"
};

inline std::vector<Case> read(const std::string &path) {
    std::vector<Case> cases;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        if (line.compare(0, 5, "case ") == 0) {
            cases.emplace_back();
            cases.back().number = std::stoi(line.substr(5));
            continue;
        }
        size_t colon = line.find(": ");
        if (colon != std::string::npos && !cases.empty())
            cases.back().fields[line.substr(0, colon)] = line.substr(colon + 2);
    }
    return cases;
}

// A quoted string whose other bytes, '\' and '"' are written \xHH.
inline std::string unquote(const std::string &s) {
    std::string out;
    size_t i = 1; // past the opening quote
    while (i < s.size() && s[i] != '"') {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
            out += static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16));
            i += 4;
        } else {
            out += s[i++];
        }
    }
    return out;
}

} // namespace config_files

#endif
