/* SPDX-License-Identifier: ISC */
/* Preloaded into the probe by the allocation-failure test: the N-th call of
 * malloc, calloc or realloc (counted from the start of the process) fails
 * with ENOMEM, N from WANPROBE_FAIL_ALLOC. At exit the number of calls made
 * is written to the file named by WANPROBE_ALLOC_COUNT. glibc only. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern void *__libc_malloc(size_t size);
extern void *__libc_calloc(size_t n, size_t size);
extern void *__libc_realloc(void *p, size_t size);

static long calls;
static long failAt = -1;
static int ready;

static int failNow(void) {
    if (!ready) {
        const char *n = getenv("WANPROBE_FAIL_ALLOC");
        failAt = n ? strtol(n, NULL, 10) : -1;
        ready = 1;
    }
    if (++calls != failAt)
        return 0;
    errno = ENOMEM;
    return 1;
}

void *malloc(size_t size) {
    return failNow() ? NULL : __libc_malloc(size);
}

void *calloc(size_t n, size_t size) {
    return failNow() ? NULL : __libc_calloc(n, size);
}

void *realloc(void *p, size_t size) {
    return failNow() ? NULL : __libc_realloc(p, size);
}

__attribute__((destructor)) static void writeCount(void) {
    const char *path = getenv("WANPROBE_ALLOC_COUNT");
    char line[32];
    int fd, n;

    if (!path || (fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) < 0)
        return;
    n = snprintf(line, sizeof line, "%ld\n", calls);
    if (write(fd, line, (size_t)n) < 0) {
        /* the count is read by the test; a short file fails it */
    }
    close(fd);
}
