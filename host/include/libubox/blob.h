/* SPDX-License-Identifier: ISC */
/* Host stand-in for libubox's blob format. Like the router's header it has
 * no C++ linkage guards: C++ code must include it through <libubus.h> or
 * inside extern "C", or it will not link. */
#ifndef WANPROBE_HOST_LIBUBOX_BLOB_H
#define WANPROBE_HOST_LIBUBOX_BLOB_H

#include <stddef.h>
#include <stdint.h>

struct blob_attr {
    uint32_t id_len; /* big-endian on the wire and in memory */
    char data[];
};

struct blob_buf {
    struct blob_attr *head;
    /* stand-in's own bookkeeping */
    void *buf;
    int buflen;
};

int blob_buf_init(struct blob_buf *buf, int id);

static inline uint32_t blob_host_be32_(uint32_t v) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return v;
#else
    return __builtin_bswap32(v);
#endif
}

static inline void *blob_data(const struct blob_attr *attr) {
    return (void *)attr->data;
}

static inline unsigned int blob_len(const struct blob_attr *attr) {
    return (blob_host_be32_(attr->id_len) & 0x00ffffffu) - (unsigned int)sizeof(struct blob_attr);
}

#endif
