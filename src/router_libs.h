// SPDX-License-Identifier: ISC
// The router's libubus, libubox and libuci: C libraries whose headers had no
// C++ guards before December 2019 (libubus) or never (blob, blobmsg), so they
// are included here alone, inside one C linkage block. Headers before April
// 2018 use the GNU keyword typeof, which the probe's GNU dialect accepts.
#ifndef WANPROBE_ROUTER_LIBS_H
#define WANPROBE_ROUTER_LIBS_H

// the C library's headers first, with their own linkage
#include <signal.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <sys/types.h>
#include <unistd.h>

extern "C" {
#include <libubus.h>
#include <uci.h>
}

#endif
