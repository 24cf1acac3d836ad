// SPDX-License-Identifier: ISC
// The driver's status request, one number for the probe and for the
// capture's companion that asks the driver the same way.
#ifndef WANPROBE_STATUS_REQUEST_H
#define WANPROBE_STATUS_REQUEST_H
#include <linux/sockios.h>

static const unsigned long WANPROBE_STATUS_REQUEST = SIOCDEVPRIVATE + 11;

#endif
