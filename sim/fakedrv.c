/* SPDX-License-Identifier: ISC */
/* Simulated network driver, loaded with LD_PRELOAD: answers the private
 * status request 0x89FB for the interfaces listed in the file named by
 * WANPROBE_SIM_DRIVER_TABLE ("name word" lines) and logs each such request
 * to WANPROBE_SIM_DRIVER_LOG. Everything else goes to the C library. */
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

static void log_request(const char *name) {
    const char *path = getenv("WANPROBE_SIM_DRIVER_LOG");
    char line[IFNAMSIZ + 2];
    int fd, n;

    if (!path)
        return;
    fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    n = snprintf(line, sizeof line, "%.*s\n", IFNAMSIZ - 1, name);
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
        log_request(name);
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
