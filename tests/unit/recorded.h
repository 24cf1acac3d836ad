// SPDX-License-Identifier: ISC
// Reads the files of answers recorded from the router's own libraries:
// blocks that begin with "case N", then "key: value" lines.
#ifndef WANPROBE_TESTS_RECORDED_H
#define WANPROBE_TESTS_RECORDED_H

#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace recorded {

struct Case {
    int number = -1;
    std::map<std::string, std::string> fields; // "file", "real", ...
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

// A quoted string whose other bytes, '\' and '"' are written \xHH; sets
// *end past the closing quote.
inline std::string unquote(const std::string &s, size_t start = 0, size_t *end = nullptr) {
    std::string out;
    size_t i = start + 1; // past the opening quote
    while (i < s.size() && s[i] != '"') {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
            out += static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16));
            i += 4;
        } else {
            out += s[i++];
        }
    }
    if (end != nullptr)
        *end = i + 1;
    return out;
}

// The value of "key=" in a "real:" line: a quoted string or a bare word.
inline std::string field(const std::string &real, const std::string &key) {
    size_t at = real.find(" " + key + "=");
    if (at == std::string::npos && real.compare(0, key.size() + 1, key + "=") == 0)
        at = static_cast<size_t>(-1);
    else if (at == std::string::npos)
        return "";
    size_t v = at + key.size() + 2;
    if (v < real.size() && real[v] == '"')
        return unquote(real, v);
    size_t stop = real.find(' ', v);
    return real.substr(v, stop == std::string::npos ? std::string::npos : stop - v);
}

} // namespace recorded

#endif
