// SPDX-License-Identifier: ISC
// Hex bytes with "quoted text" pieces: 83000012 0005 "proto" 00. Used by
// scenarios (reply-raw) and by the tests' recorded frames.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace sim {

// Turns pairs of hex digits and double-quoted pieces into bytes, scanning once from left to right.
// The two digits of a byte must touch, while blanks may stand between bytes. Quoted text is copied
// as it is, with no escapes, so a quote byte is written 22. For example, 0005 "proto" 00 gives 00
// 05 70 72 6f 74 6f 00. On false, out may hold the bytes read before the fault.
inline bool parseHexBytes(const std::string &text, std::vector<uint8_t> &out, std::string &error) {
    out.clear();
    size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (std::isspace(static_cast<unsigned char>(c))) {
            i++;
        } else if (c == '"') {
            size_t close = text.find('"', i + 1);
            if (close == std::string::npos) {
                error = "unterminated quoted text in hex bytes";
                return false;
            }
            out.insert(out.end(), text.begin() + static_cast<long>(i) + 1, text.begin() + static_cast<long>(close));
            i = close + 1;
        } else if (std::isxdigit(static_cast<unsigned char>(c)) && i + 1 < text.size() &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 1]))) {
            out.push_back(static_cast<uint8_t>(std::strtoul(text.substr(i, 2).c_str(), nullptr, 16)));
            i += 2;
        } else {
            error = "bad hex bytes near '" + text.substr(i, 8) + "'";
            return false;
        }
    }
    return true;
}

} // namespace sim
