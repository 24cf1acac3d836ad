/* SPDX-License-Identifier: ISC */
/* Simulated network driver, loaded with LD_PRELOAD: answers the private
 * status request 0x89FB for the interfaces listed in the file named by
 * WANPROBE_SIM_DRIVER_TABLE ("name word" lines) and logs each such request
 * to WANPROBE_SIM_DRIVER_LOG ("name count": the interface, and how many of
 * the record's bytes after the name came non-zero). Everything else goes to
 * the C library. With WANPROBE_SIM_KERNEL it also plays the kernel's part:
 * what uname says, and what a 64-bit kernel before 5.15 does with a 32-bit
 * caller's request; with WANPROBE_SIM_NO_INET, a kernel without IPv4. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include "errno_names.h"
#include "events.h"
#include "printable.h"
#include "probe_facts.h"

/* ioctl as the C library declares it */
#ifdef __GLIBC__
typedef unsigned long request_t;
#else
typedef int request_t; /* musl */
#endif
typedef int (*ioctl_fn)(int, request_t, ...);

/* What a caller leaves unset on its stack holds whatever was there: on a
 * router, old data; in a fresh process here, mostly zeroes. Main starts on
 * a stack filled with a pattern, so that such bytes show here as they
 * would there. The C library's start routine (glibc's and musl's) is
 * interposed for that; it still starts main itself. */
typedef int (*main_fn)(int, char **, char **);
typedef int (*start_fn)(main_fn, int, char **, void (*)(void), void (*)(void), void (*)(void), void *);
static main_fn real_main;

static __attribute__((noinline)) void fill_stack(void) {
    unsigned char old[16 * 1024];

    memset(old, 0xa5, sizeof old);
    /* kept although nothing reads it back */
    __asm__ __volatile__("" : : "r"(old) : "memory");
}

static int main_on_filled_stack(int argc, char **argv, char **envp) {
    fill_stack();
    return real_main(argc, argv, envp);
}

int __libc_start_main(main_fn main_, int argc, char **argv, void (*init)(void), void (*fini)(void),
                      void (*rtld_fini)(void), void *stack_end) {
    start_fn start = (start_fn)dlsym(RTLD_NEXT, "__libc_start_main");

    if (!start)
        abort();
    real_main = main_;
    return start(main_on_filled_stack, argc, argv, init, fini, rtld_fini, stack_end);
}

/* The record's bytes after the name's end, which a caller is to zero: a
 * real driver may read ifr_ifru on the way in. */
static unsigned nonzero_after_name(const struct ifreq *ifr) {
    const unsigned char *p = (const unsigned char *)ifr;
    size_t i = strnlen(ifr->ifr_name, IFNAMSIZ) + 1;
    unsigned n = 0;

    for (; i < sizeof *ifr; i++)
        n += p[i] != 0;
    return n;
}

static void log_request(const char *name, unsigned nonzero) {
    const char *path = getenv("WANPROBE_SIM_DRIVER_LOG");
    char line[IFNAMSIZ + 16];
    int fd, n;

    if (!path)
        return;
    fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    n = snprintf(line, sizeof line, "%.*s %u\n", IFNAMSIZ - 1, name, nonzero);
    if (write(fd, line, (size_t)n) < 0) {
        /* the log is best effort */
    }
    close(fd);
}

/* An event's data for an error: NAME/NUMBER, "?" for a name not known here. */
static void error_data(char *data, size_t size, int err) {
    const char *name = wanprobe_errno_name(err);

    snprintf(data, size, "%s/%d", err ? (name ? name : "?") : "-", err);
}

/* One event of a kind, with its time, for the runner's trace. */
static void trace(const char *kind, const char *data, const char *name, const char *what, const char *why) {
    const char *path = getenv("WANPROBE_SIM_TRACE");
    char line[384], shown[4 * IFNAMSIZ + 1];
    struct timespec ts;
    int fd, n;

    if (!path)
        return;
    /* one line an event, whatever bytes the name holds */
    sim_printable_text(name, strnlen(name, IFNAMSIZ), shown);
    clock_gettime(CLOCK_MONOTONIC, &ts);
    n = snprintf(line, sizeof line, "%lld driver %s %s request 0x%04X on %s: %s%s\n",
                 (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000, kind, data, (unsigned)WANPROBE_STATUS_REQUEST,
                 shown, what, why);
    if (n < 0)
        return;
    if (n >= (int)sizeof line)
        n = (int)sizeof line - 1;
    fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    if (write(fd, line, (size_t)n) < 0) {
        /* the trace is best effort */
    }
    close(fd);
}

/* The simulated kernel, when WANPROBE_SIM_KERNEL names one: "MACHINE
 * RELEASE [BITS]" (BITS 32 or 64; by default 64 for a machine name that
 * holds "64" or is s390x), or "fail" for a uname that fails. */
static int sim_kernel(char *machine, size_t msize, char *release, size_t rsize, int *bits) {
    const char *k = getenv("WANPROBE_SIM_KERNEL");
    char m[65], r[65];
    int b = 0, n;

    if (!k)
        return 0;
    if (strcmp(k, "fail") == 0)
        return -1;
    n = sscanf(k, "%64s %64s %d", m, r, &b);
    if (n < 2)
        return 0;
    if (n < 3)
        b = strstr(m, "64") || strcmp(m, "s390x") == 0 ? 64 : 32;
    snprintf(machine, msize, "%s", m);
    snprintf(release, rsize, "%s", r);
    *bits = b;
    return 1;
}

int uname(struct utsname *u) {
    typedef int (*uname_fn)(struct utsname *);
    uname_fn real = (uname_fn)dlsym(RTLD_NEXT, "uname");
    char machine[65], release[65];
    int bits, k = sim_kernel(machine, sizeof machine, release, sizeof release, &bits);
    int rc;

    if (k < 0) {
        errno = EFAULT;
        return -1;
    }
    rc = real ? real(u) : -1;
    if (rc == 0 && k > 0) {
        snprintf(u->machine, sizeof u->machine, "%s", machine);
        snprintf(u->release, sizeof u->release, "%s", release);
    }
    return rc;
}

/* A kernel without IPv4 (WANPROBE_SIM_NO_INET set) has no Internet sockets. */
int socket(int domain, int type, int protocol) {
    typedef int (*socket_fn)(int, int, int);
    socket_fn real;

    if (domain == AF_INET && getenv("WANPROBE_SIM_NO_INET")) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    real = (socket_fn)dlsym(RTLD_NEXT, "socket");
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    return real(domain, type, protocol);
}

/* Before Linux 5.15 a 64-bit kernel hands a 32-bit caller's device-private
 * request to the driver through a copy of the record that it never copies
 * back: the request succeeds and the caller's record stays as it was. */
static int word_lost_on_the_way_back(void) {
    char machine[65], release[65];
    unsigned major = 0, minor = 0;
    int bits;

    if (sizeof(void *) != 4 || sim_kernel(machine, sizeof machine, release, sizeof release, &bits) <= 0 || bits != 64)
        return 0;
    if (sscanf(release, "%u.%u", &major, &minor) != 2)
        return 0;
    return major < WANPROBE_COMPAT_FIXED_MAJOR ||
           (major == WANPROBE_COMPAT_FIXED_MAJOR && minor < WANPROBE_COMPAT_FIXED_MINOR);
}

/* 1, the word and the error code the interface fails with (0: it
 * answers) when the table names the interface. An error recorded by its
 * name is played as this processor numbers it; the number stands where the
 * name is not known here. */
static int lookup_word(const char *name, uint32_t *word, int *error) {
    const char *path = getenv("WANPROBE_SIM_DRIVER_TABLE");
    char line[256], ifname[64], ename[32];
    unsigned long value;
    int found = 0, code = 0, n, here;
    FILE *f;

    if (!path || !(f = fopen(path, "re")))
        return 0;
    while (!found && fgets(line, sizeof line, f)) {
        n = sscanf(line, "%63s %lx %d %31s", ifname, &value, &code, ename);
        if (n >= 2 && strncmp(ifname, name, IFNAMSIZ) == 0) {
            *word = (uint32_t)value;
            here = n == 4 ? wanprobe_errno_number(ename) : 0;
            *error = here ? here : code;
            found = 1;
        }
    }
    fclose(f);
    return found;
}

/* The C library's ioctl, for every request the driver does not answer. */
static int pass_on(int fd, request_t request, void *arg) {
    static ioctl_fn real_ioctl;

    if (!real_ioctl)
        real_ioctl = (ioctl_fn)dlsym(RTLD_NEXT, "ioctl");
    if (!real_ioctl) {
        errno = ENOSYS;
        return -1;
    }
    return real_ioctl(fd, request, arg);
}

/* The interface's failure, as the table names it. */
static int refuse(const char *name, int err) {
    char data[24];

    error_data(data, sizeof data, err);
    trace(SIM_EV_DRIVER_REFUSED, data, name, "the driver refused it: ", strerror(err));
    errno = err;
    return -1;
}

/* The interface's word, into the caller's record unless it is lost on the
 * way back. */
static int give(struct ifreq *ifr, const char *name, uint32_t word, unsigned nonzero) {
    int lost = word_lost_on_the_way_back();
    char given[160], data[24];

    if (!lost)
        memcpy(&ifr->ifr_ifru, &word, sizeof word);
    snprintf(given, sizeof given, "status word 0x%08x given%s", (unsigned)word,
             lost ? ", lost on the way back (a 32-bit caller on a 64-bit kernel before 5.15)" : "");
    snprintf(data, sizeof data, "0x%08x%s", (unsigned)word, lost ? "/lost" : "");
    trace(SIM_EV_WORD, data, name, given, nonzero ? " (the record came with non-zero bytes after the name)" : "");
    return 0;
}

/* A request for an interface the table does not name: the kernel's. */
static int pass_on_unknown(int fd, request_t request, void *arg, const char *name) {
    int rc = pass_on(fd, request, arg), err = errno;
    char data[24];

    error_data(data, sizeof data, rc < 0 ? err : 0);
    trace(rc < 0 ? SIM_EV_KERNEL_REFUSED : SIM_EV_KERNEL_ANSWERED, data, name,
          rc < 0 ? "no simulated interface of that name; the kernel refused it: "
                 : "no simulated interface of that name; the kernel answered it",
          rc < 0 ? strerror(err) : "");
    errno = err;
    return rc;
}

int ioctl(int fd, request_t request, ...) {
    va_list ap;
    void *arg;
    struct ifreq *ifr;
    char name[IFNAMSIZ + 1];
    uint32_t word;
    unsigned nonzero;
    int err = 0;

    va_start(ap, request);
    arg = va_arg(ap, void *);
    va_end(ap);
    if (((unsigned long)request & 0xffffffffUL) != WANPROBE_STATUS_REQUEST || !arg)
        return pass_on(fd, request, arg);
    ifr = (struct ifreq *)arg;
    nonzero = nonzero_after_name(ifr);
    memcpy(name, ifr->ifr_name, IFNAMSIZ);
    name[IFNAMSIZ] = '\0';
    log_request(name, nonzero);
    if (!lookup_word(name, &word, &err))
        return pass_on_unknown(fd, request, arg, name);
    return err != 0 ? refuse(name, err) : give(ifr, name, word, nonzero);
}
