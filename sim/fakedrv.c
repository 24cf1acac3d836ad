/* SPDX-License-Identifier: ISC */
/* Simulated network driver, loaded with LD_PRELOAD: answers the private
 * status request 0x89FB for the interfaces listed in the file named by
 * WANPROBE_SIM_DRIVER_TABLE ("name word" lines) and logs each such request
 * to WANPROBE_SIM_DRIVER_LOG ("name count": the interface, and how many of
 * the record's bytes after the name came non-zero). Everything else goes to
 * the C library. */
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
#include <unistd.h>

#define WAN_STATUS_REQUEST 0x89FB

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
    volatile unsigned char old[64 * 1024];
    size_t i;

    for (i = 0; i < sizeof old; i++)
        old[i] = 0xa5;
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

/* 1 and the word when the table names the interface. */
static int lookup_word(const char *name, uint32_t *word) {
    const char *path = getenv("WANPROBE_SIM_DRIVER_TABLE");
    char line[256], ifname[64];
    unsigned long value;
    int found = 0;
    FILE *f;

    if (!path || !(f = fopen(path, "re")))
        return 0;
    while (!found && fgets(line, sizeof line, f)) {
        if (sscanf(line, "%63s %lx", ifname, &value) == 2 && strncmp(ifname, name, IFNAMSIZ) == 0) {
            *word = (uint32_t)value;
            found = 1;
        }
    }
    fclose(f);
    return found;
}

int ioctl(int fd, request_t request, ...) {
    static ioctl_fn real_ioctl;
    va_list ap;
    void *arg;

    va_start(ap, request);
    arg = va_arg(ap, void *);
    va_end(ap);

    if (((unsigned long)request & 0xffffffffUL) == WAN_STATUS_REQUEST && arg) {
        struct ifreq *ifr = (struct ifreq *)arg;
        char name[IFNAMSIZ + 1];
        uint32_t word;

        memcpy(name, ifr->ifr_name, IFNAMSIZ);
        name[IFNAMSIZ] = '\0';
        log_request(name, nonzero_after_name(ifr));
        if (lookup_word(name, &word)) {
            memcpy(&ifr->ifr_ifru, &word, sizeof word);
            return 0;
        }
    }
    if (!real_ioctl)
        real_ioctl = (ioctl_fn)dlsym(RTLD_NEXT, "ioctl");
    if (!real_ioctl) {
        errno = ENOSYS;
        return -1;
    }
    return real_ioctl(fd, request, arg);
}
