/* SPDX-License-Identifier: ISC */
/* Host stand-in for the router's libubus client API. */
#ifndef WANPROBE_HOST_LIBUBUS_H
#define WANPROBE_HOST_LIBUBUS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#include <libubox/blobmsg.h>
#include <libubox/list.h>

/* Declares the bus client calls: ubus_connect gives the context the others need, ubus_lookup_id
   turns a path into an object id, ubus_invoke calls a method on that id with a callback for the
   data, and ubus_free ends the context. */
struct ubus_context;
struct ubus_request;

typedef void (*ubus_data_handler_t)(struct ubus_request *req, int type, struct blob_attr *msg);

struct ubus_context *ubus_connect(const char *path);
int ubus_lookup_id(struct ubus_context *ctx, const char *path, uint32_t *id);
int ubus_invoke(struct ubus_context *ctx, uint32_t obj, const char *method, struct blob_attr *msg,
                ubus_data_handler_t cb, void *priv, int timeout);
void ubus_free(struct ubus_context *ctx);

#ifdef __cplusplus
}
#endif

#endif
