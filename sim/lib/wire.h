// SPDX-License-Identifier: ISC
// The bus's wire format as the simulated daemon speaks it, frames
// malformed on purpose included: blob attributes, blobmsg fields, message
// frames, and blocking stream I/O.
#ifndef WANPROBE_SIM_WIRE_H
#define WANPROBE_SIM_WIRE_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

// the router's headers in C linkage, as the probe includes them
#include "router_libs.h"

namespace wire {

// Where the bus daemon listens unless told otherwise, as on a router built
// since October 2020 (before then /var/run/ubus.sock).
constexpr char kDefaultSocket[] = "/var/run/ubus/ubus.sock";

constexpr uint32_t kMaxMsgLen = 1024 * 1024; // the daemon's limit on a message
constexpr size_t kHeaderLen = sizeof(struct ubus_msghdr);
constexpr size_t kAttrHdrLen = sizeof(struct blob_attr);
constexpr uint32_t kAttrLenMask = BLOB_ATTR_LEN_MASK;
constexpr uint32_t kAttrExtended = BLOB_ATTR_EXTENDED;

uint16_t getBe16(const void *p);
uint32_t getBe32(const void *p);
void putBe16(void *p, uint16_t v);
void putBe32(void *p, uint32_t v);

inline size_t padLen(size_t n) {
    return (n + 3) & ~static_cast<size_t>(3);
}

// Raw view of an attribute header, for bytes that may be malformed.
inline uint32_t attrIdLen(const blob_attr *a) {
    return getBe32(&a->id_len);
}
inline uint32_t attrRawLen(const blob_attr *a) {
    return attrIdLen(a) & kAttrLenMask;
}
inline unsigned attrId(const blob_attr *a) {
    return (attrIdLen(a) >> 24) & 0x7f;
}
inline bool attrExtended(const blob_attr *a) {
    return (attrIdLen(a) & kAttrExtended) != 0;
}

// The one place that walks a run of attributes that may be malformed.
// Calls visit(attr) for each attribute whose header and length lie inside
// [data, data+len); stops at the first that does not and returns false;
// returns true when the run ends cleanly. visit may return false to stop
// early (the walk then returns true).
template <typename Visit> bool walkAttrs(const void *data, size_t len, Visit visit) {
    const unsigned char *p = static_cast<const unsigned char *>(data);
    size_t rem = len;
    while (rem > 0) {
        if (rem < kAttrHdrLen)
            return false;
        const blob_attr *a = reinterpret_cast<const blob_attr *>(p);
        size_t raw = attrRawLen(a);
        if (raw < kAttrHdrLen || raw > rem)
            return false;
        if (!visit(a))
            return true;
        size_t step = padLen(raw);
        if (step >= rem)
            break;
        p += step;
        rem -= step;
    }
    return true;
}

// A message frame: its header by hand, its attributes added to buf() with
// libubox's blob and blobmsg functions, as the router's daemon builds them.
class Frame {
  public:
    Frame(uint8_t type, uint16_t seq, uint32_t peer);
    ~Frame();
    Frame(const Frame &) = delete;
    Frame &operator=(const Frame &) = delete;
    blob_buf *buf() { return &buf_; }
    // a greeting of another version, made on purpose
    void setVersion(uint8_t v) { header_[0] = v; }
    // the header, then the message; empty when libubox could not allocate
    std::vector<uint8_t> bytes() const;

  private:
    blob_buf buf_;
    uint8_t header_[kHeaderLen];
    bool ok_;
};

struct Header {
    uint8_t type;
    uint16_t seq;
    uint32_t peer;
};

enum FrameCheck { FRAME_NEED_MORE, FRAME_OK, FRAME_INVALID };

// Looks at the first bytes of a stream. With at least header and container
// header present, says whether the frame is acceptable and its total size.
FrameCheck checkFrameStart(const unsigned char *p, size_t have, size_t *total);

struct Message {
    Header hdr;
    const blob_attr *attr[UBUS_ATTR_MAX]; // by message attribute id; nullptr if absent
};

// Splits a complete frame into header and message attributes. false when an
// attribute is malformed or one of the known ones has the wrong size.
bool decodeFrame(const unsigned char *frame, size_t len, Message *m);

// Blocking writes on a stream socket, restarted on EINTR and short transfers.
bool writeAll(int fd, const void *p, size_t n);

int64_t monotonicMs();

} // namespace wire

#endif
