/* SPDX-License-Identifier: ISC */
/* Text from a scenario or a command, made safe for one line of a terminal or
 * a trace: a byte below 0x20 (tab aside) or 0x7f is written \xNN, so that
 * a value can neither end its line nor drive the terminal. The C driver and the C++ harness share it. */
#ifndef WANPROBE_SIM_PRINTABLE_H
#define WANPROBE_SIM_PRINTABLE_H

#include <stddef.h>

/* The escaped form of byte c in out (room for 5 bytes with the NUL);
 * returns its length. */
static inline size_t sim_printable_byte(unsigned char c, char *out) {
    static const char hex[] = "0123456789abcdef";
    if ((c >= 0x20 && c != 0x7f) || c == '\t') {
        out[0] = (char)c;
        out[1] = '\0';
        return 1;
    }
    out[0] = '\\';
    out[1] = 'x';
    out[2] = hex[c >> 4];
    out[3] = hex[c & 15];
    out[4] = '\0';
    return 4;
}

#ifdef __cplusplus
#include <string>

namespace sim {

inline std::string printable(const std::string &s) {
    std::string out;
    out.reserve(s.size());
    char b[5];
    for (char c : s)
        out.append(b, sim_printable_byte(static_cast<unsigned char>(c), b));
    return out;
}

} // namespace sim
#endif

#endif
