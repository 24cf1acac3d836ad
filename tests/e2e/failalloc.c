/* SPDX-License-Identifier: ISC */
/* Preloaded into the probe by the allocation-failure test: the N-th call of
 * malloc, calloc or realloc (counted from the start of the process) fails
 * with ENOMEM, N from WANPROBE_FAIL_ALLOC. At exit the number of calls made
 * is written to the file named by WANPROBE_ALLOC_COUNT. So that the test
 * can tell whose code it was, the code whose allocation failed goes to the
 * file WANPROBE_ALLOC_FAILED_IN names, and a crash's frames to the file
 * WANPROBE_ALLOC_CRASH names, one "FILE SYMBOL" line each. glibc only. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern void *__libc_malloc(size_t size);
extern void *__libc_calloc(size_t n, size_t size);
extern void *__libc_realloc(void *p, size_t size);

static long calls;
static long failAt = -1;
static int ready, warming;

static int failNow(void) {
    if (warming)
        return 0; /* the shim's own, not the probe's */
    if (!ready) {
        const char *n = getenv("WANPROBE_FAIL_ALLOC");
        failAt = n ? strtol(n, NULL, 10) : -1;
        ready = 1;
    }
    return ++calls == failAt;
}

/* The frames are told from a crash's signal handler too, with calls that
 * are not async-signal-safe: the process is ending, and a frame lost to a
 * second fault costs only the test's naming of it. */
/* NOLINTBEGIN(bugprone-signal-handler) */
/* "FILE SYMBOL" of code at an address; SYMBOL is +0xOFFSET in the file where
 * no exported symbol covers it */
static int describe(void *at, char *line, size_t size) {
    Dl_info info;
    if (!dladdr(at, &info) || !info.dli_fname)
        return snprintf(line, size, "? ?\n");
    if (info.dli_sname)
        return snprintf(line, size, "%s %s\n", info.dli_fname, info.dli_sname);
    return snprintf(line, size, "%s +0x%lx\n", info.dli_fname, (unsigned long)((char *)at - (char *)info.dli_fbase));
}

static void writeLines(const char *variable, void *const *at, int n) {
    const char *path = getenv(variable);
    int fd, i;
    if (!path || (fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) < 0)
        return;
    for (i = 0; i < n; i++) {
        char line[512];
        int len = describe(at[i], line, sizeof line);
        if (len > 0 && write(fd, line, (size_t)len) < 0)
            break;
    }
    close(fd);
}

/* the frames of the code whose allocation failed, to WANPROBE_ALLOC_FAILED_IN */
static void *failed(void) {
    void *frames[24];
    writeLines("WANPROBE_ALLOC_FAILED_IN", frames, backtrace(frames, 24));
    errno = ENOMEM;
    return NULL;
}

void *malloc(size_t size) {
    return failNow() ? failed() : __libc_malloc(size);
}

void *calloc(size_t n, size_t size) {
    return failNow() ? failed() : __libc_calloc(n, size);
}

void *realloc(void *p, size_t size) {
    return failNow() ? failed() : __libc_realloc(p, size);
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

/* the frames of a crash, then the default action, which ends the process
 * with the same signal */
static void writeFrames(int sig) {
    void *frames[24];
    writeLines("WANPROBE_ALLOC_CRASH", frames, backtrace(frames, 24));
    signal(sig, SIG_DFL);
    raise(sig);
}

/* NOLINTEND(bugprone-signal-handler) */

__attribute__((constructor)) static void catchCrashes(void) {
    void *warm[1];
    /* backtrace loads its unwinder on its first call: here, not in the handler */
    warming = 1;
    backtrace(warm, 1);
    warming = 0;
    signal(SIGSEGV, writeFrames);
    signal(SIGBUS, writeFrames);
    signal(SIGABRT, writeFrames);
}
