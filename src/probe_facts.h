/* SPDX-License-Identifier: ISC */
/* The probe's facts, in one home: C, for the probe and its companion
 * statusword, the simulated router's driver stand-in and harness, and
 * (through the preprocessor) the virtual router's shell. The capture, in
 * a router's sh, and the kernel module keep copies that a test holds
 * equal (tests/unit/facts_test.cpp). */
#ifndef WANPROBE_PROBE_FACTS_H
#define WANPROBE_PROBE_FACTS_H
#include <linux/sockios.h>

/* The driver's status request, and the bits of its word: 26 for DS-Lite,
 * 22 for any other protocol. */
#define WANPROBE_STATUS_REQUEST (SIOCDEVPRIVATE + 11)
#define WANPROBE_BIT_DSLITE 26
#define WANPROBE_BIT_OTHER 22

/* Where the WAN type is configured; the objects asked on the bus, the wan
 * one for these two types and the internet one else, their method, and
 * how long the probe waits for its call. */
#define WANPROBE_CONFIG_KEY "network_sync.wan.wan_type"
#define WANPROBE_TYPE_PPTP "pptp"
#define WANPROBE_TYPE_L2TP "l2tp"
#define WANPROBE_OBJECT_WAN "network.interface.wan"
#define WANPROBE_OBJECT_INTERNET "network.interface.internet"
#define WANPROBE_METHOD "status"
#define WANPROBE_STATUS_TIMEOUT_MS 3000

/* The protocol the DS-Lite bit goes with: a name that begins so. */
#define WANPROBE_PROTO_DSLITE "dslite"

/* The run's own bound, which no library wait outlasts; the exit status of
 * each word. */
#define WANPROBE_RUN_BOUND_SEC 10
#define WANPROBE_EXIT_TRUE 0
#define WANPROBE_EXIT_FALSE 1
#define WANPROBE_EXIT_ERROR 255

/* The first kernel whose compat path copies a 32-bit program's record
 * back, and what the probe says on an earlier one. */
#define WANPROBE_COMPAT_FIXED_MAJOR 5
#define WANPROBE_COMPAT_FIXED_MINOR 15
#define WANPROBE_COMPAT_LOST_MESSAGE                                                                                   \
    "wanprobe: a 32-bit program on a 64-bit kernel before 5.15 cannot read the driver's status word"

#endif
