// SPDX-License-Identifier: ISC
#ifndef WANPROBE_WAN_PROTOCOL_H
#define WANPROBE_WAN_PROTOCOL_H

#include "router_libs.h"

// Protocol named by the WAN interface's last status reply, at most 13
// characters; empty until a reply names one.
extern char tmpWanProtocol[15];

// Bus connection, open from connect to release in main.
extern struct ubus_context *ubusCtx;

// Reads the configured WAN type, picks the interface object and calls its
// "status" method. 0 once the call was made, whatever its outcome; -1 when
// the configuration cannot be read, no object is found, or the library
// cannot build the request.
int getWanProtocol(void);

// Data handler of the "status" call.
void wanStatusCb(struct ubus_request *req, int type, struct blob_attr *msg);

#endif
