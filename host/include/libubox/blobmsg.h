/* SPDX-License-Identifier: ISC */
/* Host stand-in for libubox's blobmsg format; no C++ linkage guards, as on
 * the router. */
#ifndef WANPROBE_HOST_LIBUBOX_BLOBMSG_H
#define WANPROBE_HOST_LIBUBOX_BLOBMSG_H

#include <libubox/blob.h>

enum blobmsg_type {
    BLOBMSG_TYPE_UNSPEC,
    BLOBMSG_TYPE_ARRAY,
    BLOBMSG_TYPE_TABLE,
    BLOBMSG_TYPE_STRING,
    BLOBMSG_TYPE_INT64,
    BLOBMSG_TYPE_INT32,
    BLOBMSG_TYPE_INT16,
    BLOBMSG_TYPE_INT8,
    BLOBMSG_TYPE_DOUBLE,
};
#define BLOBMSG_TYPE_BOOL BLOBMSG_TYPE_INT8

struct blobmsg_policy {
    const char *name;
    enum blobmsg_type type;
};

int blobmsg_parse(const struct blobmsg_policy *policy, int policy_len, struct blob_attr **tb, void *data,
                  unsigned int len);

static inline void *blobmsg_data(const struct blob_attr *attr) {
    const unsigned char *hdr;
    unsigned int namelen;

    if (!attr)
        return NULL;
    hdr = (const unsigned char *)attr->data;
    namelen = ((unsigned int)hdr[0] << 8) | hdr[1];
    /* u16 name length, name, NUL, padded to 4 */
    return (void *)(hdr + ((2u + namelen + 1u + 3u) & ~3u));
}

#endif
