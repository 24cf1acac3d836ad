// SPDX-License-Identifier: ISC
// Command lines as word lists, for the runner and the tests that drive it.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace sim {

// "qemu-mips -L /usr/mips-linux-gnu" -> its words (no quoting).
inline std::vector<std::string> splitWords(const std::string &s) {
    std::istringstream in(s);
    std::vector<std::string> v;
    std::string w;
    while (in >> w)
        v.push_back(w);
    return v;
}

// exec's argument vector over words that outlive it.
inline std::vector<char *> execArgv(const std::vector<std::string> &words) {
    std::vector<char *> av;
    av.reserve(words.size() + 1);
    for (const std::string &w : words)
        av.push_back(const_cast<char *>(w.c_str()));
    av.push_back(nullptr);
    return av;
}

} // namespace sim
