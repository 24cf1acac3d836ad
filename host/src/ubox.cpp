// SPDX-License-Identifier: ISC
// libubox stand-in: the blob buffer and blobmsg parsing of the C API.
#include <libubus.h>
#include <stdlib.h>

#include "export.h"
#include "wire.h"

extern "C" {

HOST_API int blob_buf_init(struct blob_buf *buf, int id) {
    if (buf == nullptr)
        return -1;
    // Reuses the buffer across calls, as the real library does.
    if (buf->buf == nullptr || buf->buflen < 256) {
        void *p = realloc(buf->buf, 256);
        if (p == nullptr) {
            // Out of memory: the buffer stays an empty container all the
            // same, so that a caller who does not look at the result sends
            // an empty request rather than none.
            static blob_attr empty;
            buf->head = &empty;
            hostwire::putBe32(&empty.id_len, (static_cast<uint32_t>(id & 0x7f) << 24) | hostwire::kAttrHdrLen);
            return -1;
        }
        buf->buf = p;
        buf->buflen = 256;
    }
    buf->head = static_cast<struct blob_attr *>(buf->buf);
    hostwire::putBe32(&buf->head->id_len, (static_cast<uint32_t>(id & 0x7f) << 24) | hostwire::kAttrHdrLen);
    return 0;
}

HOST_API int blobmsg_parse(const struct blobmsg_policy *policy, int policy_len, struct blob_attr **tb, void *data,
                           unsigned int len) {
    return hostwire::blobmsgParse(policy, policy_len, tb, data, len);
}

} // extern "C"
