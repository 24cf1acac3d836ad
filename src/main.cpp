// SPDX-License-Identifier: ISC
// wanprobe IFNAME: prints "true" or "false" from the interface's status bit
// for the current WAN protocol, or "error"; exit status 0, 1 or 255.
#include <fcntl.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "probe_facts.h"
#include "strlcpy_compat.h"
#include "wan_protocol.h"

static const uint32_t STATUS_MASK_DSLITE = static_cast<uint32_t>(1) << WANPROBE_BIT_DSLITE;
static const uint32_t STATUS_MASK_OTHER = static_cast<uint32_t>(1) << WANPROBE_BIT_OTHER;
static const unsigned long SIOC_WAN_STATUS = WANPROBE_STATUS_REQUEST;
// The bus library knows where its own daemon listens; a build setting pins
// a path for routers whose library and daemon disagree.
#ifdef WANPROBE_UBUS_SOCKET
static const char *const UBUS_SOCKET = WANPROBE_UBUS_SOCKET;
#else
static const char *const UBUS_SOCKET = NULL;
#endif
// The library waits without limit for the daemon's greeting and lookup
// answers; scripts behind the probe must not hang with it.
static const unsigned RUN_BOUND_SEC = WANPROBE_RUN_BOUND_SEC;

static void answerErrorLate(int sig) {
    (void)sig;
    static const char word[] = "error\n";
    if (write(1, word, sizeof word - 1) < 0) {
        // the exit status still says it
    }
    _exit(WANPROBE_EXIT_ERROR);
}

// One word per run: the bound is cancelled before any verdict is printed.
static void answer(const char *word) {
    alarm(0);
    puts(word);
}

static int answerError(void) {
    answer("error");
    return WANPROBE_EXIT_ERROR;
}

// Before Linux 5.15 a 64-bit kernel hands a 32-bit caller's device-private
// request to the driver through a scratch copy that it never copies back:
// the request succeeds and the word the caller reads is the zeroed record.
static bool statusWordLost(void) {
    if (sizeof(void *) != 4)
        return false;
    struct utsname u;
    if (uname(&u) != 0)
        return false;
    // the kernel's machine name; under linux32 it reads 32-bit and the
    // probe cannot tell
    if (strstr(u.machine, "64") == NULL && strcmp(u.machine, "s390x") != 0)
        return false;
    unsigned major = 0, minor = 0;
    if (sscanf(u.release, "%u.%u", &major, &minor) != 2)
        return false;
    return major < WANPROBE_COMPAT_FIXED_MAJOR ||
           (major == WANPROBE_COMPAT_FIXED_MAJOR && minor < WANPROBE_COMPAT_FIXED_MINOR);
}

// Standard input, output and error open, on /dev/null where one is closed:
// otherwise the bus socket could become descriptor 2, and the configuration
// library's message would be written into the bus connection.
static void openStandardDescriptors(void) {
    // the lower ones are open by then, so open() gives the one wanted
    for (int want = 0; want <= 2; want++)
        if (fcntl(want, F_GETFD) < 0 && open("/dev/null", O_RDWR) < 0)
            return;
}

// The WAN protocol into tmpWanProtocol, from the bus; false where the bus
// or the configuration gives none.
static bool learnWanProtocol(void) {
    ubusCtx = ubus_connect(UBUS_SOCKET);
    if (ubusCtx == NULL)
        return false;
    int rc = getWanProtocol();
    ubus_free(ubusCtx);
    ubusCtx = NULL;
    return rc == 0;
}

// The interface's status word, from its driver; false where it gives none.
static bool readStatusWord(const char *ifname, uint32_t *word) {
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strlcpy(ifr.ifr_name, ifname, sizeof ifr.ifr_name);

    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return false;
    if (ioctl(fd, SIOC_WAN_STATUS, &ifr) < 0) {
        close(fd);
        return false;
    }
    memcpy(word, &ifr.ifr_ifru, sizeof *word);
    close(fd);
    return true;
}

static int answerWordLost(void) {
    static const char why[] = WANPROBE_COMPAT_LOST_MESSAGE "\n";
    if (write(2, why, sizeof why - 1) < 0) {
        // the answer still says it
    }
    return answerError();
}

int main(int argc, char **argv) {
    openStandardDescriptors();
    // A closed reader must not turn the verdict into a signal death.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGALRM, answerErrorLate);
    alarm(RUN_BOUND_SEC);

    // A name that does not fit the request would name another interface.
    if (argc != 2 || argv == NULL || argv[1] == NULL || strlen(argv[1]) >= IFNAMSIZ)
        return answerError();
    if (!learnWanProtocol())
        return answerError();
    uint32_t ifStatus;
    if (!readStatusWord(argv[1], &ifStatus))
        return answerError();
    if (statusWordLost())
        return answerWordLost();

    uint32_t mask = strncmp(tmpWanProtocol, WANPROBE_PROTO_DSLITE, sizeof WANPROBE_PROTO_DSLITE - 1) == 0
                        ? STATUS_MASK_DSLITE
                        : STATUS_MASK_OTHER;
    if (ifStatus & mask) {
        answer("true");
        return WANPROBE_EXIT_TRUE;
    }
    answer("false");
    return WANPROBE_EXIT_FALSE;
}
