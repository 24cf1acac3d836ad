/* SPDX-License-Identifier: ISC */
/* Preloaded into the probe by the allocation-failure test: the N-th call of
 * malloc, calloc or realloc (counted from the start of the process) fails
 * with ENOMEM, N from WANPROBE_FAIL_ALLOC. At exit the number of calls made
 * is written to the file named by WANPROBE_ALLOC_COUNT. So that the test
 * can tell whose code it was, the code whose allocation failed goes to the
 * file WANPROBE_ALLOC_FAILED_IN names, and a crash's frames to the file
 * WANPROBE_ALLOC_CRASH names, one "FILE SYMBOL" line each. The router's
 * library calls the probe makes are wrapped, and WANPROBE_ALLOC_CALLS gets
 * a line at each step that tells whose fault a crash is: "failed-in CALL"
 * (the probe's call running when the allocation failed, or "none"),
 * "returned CALL RESULT" when that call gave its result back to the probe,
 * "crashed-in CALL" (or "none") at a crash. glibc only. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <stdbool.h>
#include <stdint.h>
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

/* One line to WANPROBE_ALLOC_CALLS. */
static void callsLine(const char *what, const char *call, const char *result) {
    const char *path = getenv("WANPROBE_ALLOC_CALLS");
    char line[128];
    int fd, n;

    if (!path || (fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)) < 0)
        return;
    n = snprintf(line, sizeof line, "%s %s%s%s\n", what, call ? call : "none", result ? " " : "", result ? result : "");
    if (n > 0 && write(fd, line, (size_t)n) < 0) {
        /* a short file fails the test */
    }
    close(fd);
}

/* The probe's library call running now (the outermost: a library's calls
 * into another pass through the wrappers too), and the one whose
 * allocation failed, until it returns. */
static const char *inCall, *failedCall;
static int depth;

/* the frames of the code whose allocation failed, to WANPROBE_ALLOC_FAILED_IN */
static void *failed(void) {
    void *frames[24];
    warming = 1; /* what the lines below allocate is the shim's */
    writeLines("WANPROBE_ALLOC_FAILED_IN", frames, backtrace(frames, 24));
    failedCall = inCall;
    callsLine("failed-in", inCall, NULL);
    warming = 0;
    errno = ENOMEM;
    return NULL;
}

static void *next(const char *name) {
    void *f = dlsym(RTLD_NEXT, name);
    if (!f)
        abort();
    return f;
}

static void enter(const char *name) {
    if (depth++ == 0)
        inCall = name;
}

/* the call's result, where the failed allocation was its own */
static void leave(const char *result) {
    if (--depth > 0)
        return;
    if (failedCall != NULL && failedCall == inCall) {
        warming = 1;
        callsLine("returned", inCall, result);
        warming = 0;
        failedCall = NULL;
    }
    inCall = NULL;
}

static void leaveInt(int rc) {
    char text[16];
    snprintf(text, sizeof text, "%d", rc);
    leave(text);
}

static void leavePointer(const void *p) {
    leave(p ? "a-pointer" : "NULL");
}

/* The calls, as the libraries declare them; pointers to their structures
 * as void pointers, which the shim only passes on. */
void *ubus_connect(const char *path) {
    void *(*f)(const char *) = (void *(*)(const char *))next("ubus_connect");
    void *ctx;
    enter("ubus_connect");
    ctx = f(path);
    leavePointer(ctx);
    return ctx;
}

void ubus_free(void *ctx) {
    void (*f)(void *) = (void (*)(void *))next("ubus_free");
    enter("ubus_free");
    f(ctx);
    leave("void");
}

int ubus_lookup_id(void *ctx, const char *path, uint32_t *id) {
    int (*f)(void *, const char *, uint32_t *) = (int (*)(void *, const char *, uint32_t *))next("ubus_lookup_id");
    int rc;
    enter("ubus_lookup_id");
    rc = f(ctx, path, id);
    leaveInt(rc);
    return rc;
}

typedef int (*invoke_fn)(void *, uint32_t, const char *, void *, void *, void *, int);
typedef int (*invoke_fd_fn)(void *, uint32_t, const char *, void *, void *, void *, int, int);

/* the libraries since 2018 (ubus_invoke is an inline wrapper of it) */
int ubus_invoke_fd(void *ctx, uint32_t obj, const char *method, void *msg, void *cb, void *priv, int timeout, int fd) {
    invoke_fd_fn f = (invoke_fd_fn)next("ubus_invoke_fd");
    int rc;
    enter("ubus_invoke");
    rc = f(ctx, obj, method, msg, cb, priv, timeout, fd);
    leaveInt(rc);
    return rc;
}

/* the libraries before */
int ubus_invoke(void *ctx, uint32_t obj, const char *method, void *msg, void *cb, void *priv, int timeout) {
    invoke_fn f = (invoke_fn)next("ubus_invoke");
    int rc;
    enter("ubus_invoke");
    rc = f(ctx, obj, method, msg, cb, priv, timeout);
    leaveInt(rc);
    return rc;
}

int blob_buf_init(void *buf, int id) {
    int (*f)(void *, int) = (int (*)(void *, int))next("blob_buf_init");
    int rc;
    enter("blob_buf_init");
    rc = f(buf, id);
    leaveInt(rc);
    return rc;
}

void *uci_alloc_context(void) {
    void *(*f)(void) = (void *(*)(void))next("uci_alloc_context");
    void *ctx;
    enter("uci_alloc_context");
    ctx = f();
    leavePointer(ctx);
    return ctx;
}

int uci_lookup_ptr(void *ctx, void *ptr, char *str, bool extended) {
    int (*f)(void *, void *, char *, bool) = (int (*)(void *, void *, char *, bool))next("uci_lookup_ptr");
    int rc;
    enter("uci_lookup_ptr");
    rc = f(ctx, ptr, str, extended);
    leaveInt(rc);
    return rc;
}

void uci_perror(void *ctx, const char *str) {
    void (*f)(void *, const char *) = (void (*)(void *, const char *))next("uci_perror");
    enter("uci_perror");
    f(ctx, str);
    leave("void");
}

void uci_free_context(void *ctx) {
    void (*f)(void *) = (void (*)(void *))next("uci_free_context");
    enter("uci_free_context");
    f(ctx);
    leave("void");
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
    warming = 1;
    callsLine("crashed-in", inCall, NULL);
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
