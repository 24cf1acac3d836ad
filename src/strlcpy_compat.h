// SPDX-License-Identifier: ISC
#ifndef WANPROBE_STRLCPY_COMPAT_H
#define WANPROBE_STRLCPY_COMPAT_H

#include <stddef.h>
#include <string.h>

// The router's C library has strlcpy; glibc before 2.38 has none, and then
// this copy is compiled in, without a new run-time dependency.
#ifndef HAVE_STRLCPY
static inline size_t strlcpy(char *dst, const char *src, size_t size) {
    size_t len = strlen(src);
    if (size) {
        size_t n = len < size - 1 ? len : size - 1;
        memcpy(dst, src, n);
        dst[n] = '\0';
    }
    return len;
}
#endif

#endif
