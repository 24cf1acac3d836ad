/* SPDX-License-Identifier: ISC */
/* statusword IFNAME: asks the interface's driver for its status word as
 * wanprobe does (request 0x89FB on an AF_INET datagram socket, the word in
 * the first four bytes of ifr_ifru, host byte order) and prints it, so that
 * a field capture records what the driver said, not only the probe's
 * answer. Prints "0xWWWWWWWW" with exit status 0; "error NAME N" (the
 * request's errno, by its name and its number on this processor, or
 * "error N" for a number without a name) with 1; a usage error on standard
 * error with 2. */
#include <errno.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "errno_names.h"
#include "probe_facts.h"

/* the name first: a number means another error on another processor */
static int failed(int e) {
    const char *name = wanprobe_errno_name(e);

    if (name)
        printf("error %s %d\n", name, e);
    else
        printf("error %d\n", e);
    return 1;
}

int main(int argc, char **argv) {
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        puts("usage: statusword IFNAME\n"
             "Prints the driver's 32-bit status word for IFNAME as wanprobe reads it (0xWWWWWWWW, exit\n"
             "status 0), or \"error NAME N\" with the request's error, by its name and its number here\n"
             "(exit status 1).");
        return 0;
    }
    if (argc != 2 || argv[1][0] == '-' || argv[1][0] == '\0' || strlen(argv[1]) >= IFNAMSIZ) {
        fputs("statusword: one interface name of 1 to 15 bytes; statusword --help gives the usage\n", stderr);
        return 2;
    }
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    memcpy(ifr.ifr_name, argv[1], strlen(argv[1]));
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return failed(errno);
    if (ioctl(fd, WANPROBE_STATUS_REQUEST, &ifr) < 0) {
        int e = errno;
        close(fd);
        return failed(e);
    }
    uint32_t word;
    memcpy(&word, &ifr.ifr_ifru, sizeof word);
    close(fd);
    printf("0x%08x\n", (unsigned)word);
    return 0;
}
