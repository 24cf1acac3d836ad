#ifndef WANPROBE_STRLCPY_COMPAT_H
#define WANPROBE_STRLCPY_COMPAT_H

#include <stddef.h>
#include <string.h>

#ifndef HAVE_STRLCPY
extern "C" size_t strlcpy(char *dst, const char *src, size_t size);
#endif

#endif
