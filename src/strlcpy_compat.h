// SPDX-License-Identifier: ISC
#ifndef WANPROBE_STRLCPY_COMPAT_H
#define WANPROBE_STRLCPY_COMPAT_H

#include <stddef.h>
#include <string.h>

// The router's C library has strlcpy (musl, uClibc-ng, glibc since 2.38);
// glibc before 2.38 has none, and then this copy is compiled in, without a
// new run-time dependency. Configure says which with HAVE_STRLCPY (1 or
// 0); a build without it, as an old SDK's compiler line, goes by the C
// library's own version macros.
#ifndef HAVE_STRLCPY
#if defined(__GLIBC__) && !defined(__UCLIBC__) && (__GLIBC__ < 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ < 38))
#define HAVE_STRLCPY 0
#else
#define HAVE_STRLCPY 1
#endif
#endif

#if !HAVE_STRLCPY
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
