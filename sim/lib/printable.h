/* SPDX-License-Identifier: ISC */
/* Text from a scenario or a command, made safe for one line of a terminal or
 * a trace: a C0 control byte (tab aside), DEL, a C1 control (U+0080 to
 * U+009F in UTF-8, or a byte 0x80 to 0x9F that is part of no UTF-8
 * character) is written \xNN, so that a value can neither end its line nor
 * drive the terminal; other UTF-8 text stays as it is. The C driver and the
 * C++ harness share it. */
#ifndef WANPROBE_SIM_PRINTABLE_H
#define WANPROBE_SIM_PRINTABLE_H

#include <stddef.h>

/* \xNN for c in out (room for 5 bytes with the NUL); returns 4. */
static inline size_t sim_escaped_byte(unsigned char c, char *out) {
    static const char hex[] = "0123456789abcdef";
    out[0] = '\\';
    out[1] = 'x';
    out[2] = hex[c >> 4];
    out[3] = hex[c & 15];
    out[4] = '\0';
    return 4;
}

/* A byte that is part of no longer character: as it is or escaped, in out
 * (room for 5 bytes with the NUL); returns its length. */
static inline size_t sim_printable_byte(unsigned char c, char *out) {
    if ((c >= 0x20 && c != 0x7f && (c < 0x80 || c > 0x9f)) || c == '\t') {
        out[0] = (char)c;
        out[1] = '\0';
        return 1;
    }
    return sim_escaped_byte(c, out);
}

/* The length of the UTF-8 character of two bytes or more at s[0..n), with
 * its code point in *cp; 0 when there is none. */
static inline size_t sim_utf8_length(const unsigned char *s, size_t n, unsigned *cp) {
    size_t len, i;
    unsigned c = s[0], min;

    if (c >= 0xc2 && c <= 0xdf)
        len = 2, c &= 0x1f, min = 0x80;
    else if (c >= 0xe0 && c <= 0xef)
        len = 3, c &= 0x0f, min = 0x800;
    else if (c >= 0xf0 && c <= 0xf4)
        len = 4, c &= 0x07, min = 0x10000;
    else
        return 0;
    if (n < len)
        return 0;
    for (i = 1; i < len; i++) {
        if ((s[i] & 0xc0) != 0x80)
            return 0;
        c = (c << 6) | (s[i] & 0x3fu);
    }
    if (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff))
        return 0;
    *cp = c;
    return len;
}

/* The safe form of text[0..n) in out (room for 4 n + 1 bytes); returns its
 * length. */
static inline size_t sim_printable_text(const char *text, size_t n, char *out) {
    const unsigned char *s = (const unsigned char *)text;
    size_t i = 0, k = 0, len, j;
    unsigned cp = 0;

    out[0] = '\0';
    while (i < n) {
        len = s[i] >= 0x80 ? sim_utf8_length(s + i, n - i, &cp) : 0;
        if (len == 0) {
            k += sim_printable_byte(s[i++], out + k);
            continue;
        }
        for (j = 0; j < len; j++, i++) {
            if (cp <= 0x9f) {
                k += sim_escaped_byte(s[i], out + k);
            } else {
                out[k++] = (char)s[i];
                out[k] = '\0';
            }
        }
    }
    return k;
}

#ifdef __cplusplus
#include <string>

namespace sim {

inline std::string printable(const std::string &s) {
    std::string out(4 * s.size() + 1, '\0');
    out.resize(sim_printable_text(s.data(), s.size(), &out[0]));
    return out;
}

} // namespace sim
#endif

#endif
