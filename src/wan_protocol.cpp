// SPDX-License-Identifier: ISC
#include "wan_protocol.h"

#include <stdint.h>
#include <string.h>

#include "probe_facts.h"
#include "strlcpy_compat.h"

char tmpWanProtocol[15];
struct ubus_context *ubusCtx;

// Kept for the whole run; the library reuses its memory.
static struct blob_buf reqMsg;

enum { STATUS_PROTO, STATUS_MAX };

static const struct blobmsg_policy statusPolicy[STATUS_MAX] = {
    {"proto", BLOBMSG_TYPE_STRING},
};

static const int STATUS_TIMEOUT_MS = WANPROBE_STATUS_TIMEOUT_MS;

void wanStatusCb(struct ubus_request *req, int type, struct blob_attr *msg) {
    (void)req;
    (void)type;
    if (msg == NULL)
        return;
    // Each reply decides afresh: one without "proto" leaves the name empty.
    memset(tmpWanProtocol, 0, sizeof tmpWanProtocol);
    struct blob_attr *tb[STATUS_MAX];
    blobmsg_parse(statusPolicy, STATUS_MAX, tb, blob_data(msg), blob_len(msg));
    if (tb[STATUS_PROTO] != NULL)
        strlcpy(tmpWanProtocol, static_cast<const char *>(blobmsg_data(tb[STATUS_PROTO])), 14);
}

// Copies the option's value, or a list's first value, cut to fit.
static void copyOptionValue(const struct uci_option *o, char *out, size_t size) {
    if (o->type == UCI_TYPE_STRING) {
        strlcpy(out, o->v.string, size);
        return;
    }
    struct uci_element *e;
    uci_foreach_element(&o->v.list, e) {
        strlcpy(out, e->name, size);
        return;
    }
}

int getWanProtocol(void) {
    char wanType[32];
    uint32_t id = 0;
    memset(wanType, 0, sizeof wanType);

    struct uci_context *ctx = uci_alloc_context();
    if (ctx == NULL)
        return -1;
    // The lookup splits the key in place.
    char uciPath[256];
    strlcpy(uciPath, WANPROBE_CONFIG_KEY, sizeof uciPath);
    struct uci_ptr ptr;
    memset(&ptr, 0, sizeof ptr);
    if (uci_lookup_ptr(ctx, &ptr, uciPath, true) != UCI_OK) {
        uci_perror(ctx, "lookup ptr");
        uci_free_context(ctx);
        return -1;
    }
    if (ptr.o != NULL)
        copyOptionValue(ptr.o, wanType, sizeof wanType);
    uci_free_context(ctx);

    // The terminator takes part: exact matches only.
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
    if (strncmp(wanType, WANPROBE_TYPE_PPTP, sizeof WANPROBE_TYPE_PPTP) == 0 ||
        strncmp(wanType, WANPROBE_TYPE_L2TP, sizeof WANPROBE_TYPE_L2TP) == 0) {
        if (ubus_lookup_id(ubusCtx, WANPROBE_OBJECT_WAN, &id) != 0)
            return -1;
    } else if (ubus_lookup_id(ubusCtx, WANPROBE_OBJECT_INTERNET, &id) != 0) {
        id = 0;
        if (ubus_lookup_id(ubusCtx, WANPROBE_OBJECT_WAN, &id) != 0)
            return -1;
    }

    // A request the library could not build would send another call, and
    // its answer would be taken for the router's.
    if (blob_buf_init(&reqMsg, 0) != 0)
        return -1;
    ubus_invoke(ubusCtx, id, WANPROBE_METHOD, reqMsg.head, wanStatusCb, NULL, STATUS_TIMEOUT_MS);
    return 0;
}
