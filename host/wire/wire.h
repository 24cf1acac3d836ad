// SPDX-License-Identifier: ISC
// Bus wire format shared by the stand-in client libraries and the
// simulated bus daemon: blob attributes, blobmsg fields, message frames.
// Written without the C++ runtime so that it can be linked into the probe.
#ifndef WANPROBE_HOST_WIRE_H
#define WANPROBE_HOST_WIRE_H

#include <stddef.h>
#include <stdint.h>

#include <libubus.h>

namespace hostwire {

// Where the bus daemon listens unless told otherwise, as on a router built
// since October 2020 (before then /var/run/ubus.sock).
constexpr char kDefaultSocket[] = "/var/run/ubus/ubus.sock";

constexpr uint32_t kMaxMsgLen = 1024 * 1024;
constexpr size_t kHeaderLen = 8;
constexpr size_t kAttrHdrLen = 4;
constexpr uint32_t kAttrLenMask = 0x00ffffffu;
constexpr uint32_t kAttrExtended = 0x80000000u;

enum MsgType : uint8_t {
    MSG_HELLO = 0,
    MSG_STATUS = 1,
    MSG_DATA = 2,
    MSG_PING = 3,
    MSG_LOOKUP = 4,
    MSG_INVOKE = 5,
};

enum MsgAttr {
    ATTR_UNSPEC = 0,
    ATTR_STATUS = 1,
    ATTR_OBJPATH = 2,
    ATTR_OBJID = 3,
    ATTR_METHOD = 4,
    ATTR_OBJTYPE = 5,
    ATTR_SIGNATURE = 6,
    ATTR_DATA = 7,
    ATTR_MAX = 14,
};

enum Status {
    STATUS_OK = 0,
    STATUS_INVALID_COMMAND = 1,
    STATUS_INVALID_ARGUMENT = 2,
    STATUS_METHOD_NOT_FOUND = 3,
    STATUS_NOT_FOUND = 4,
    STATUS_TIMEOUT = 7,
    STATUS_CONNECTION_FAILED = 10,
};

uint16_t getBe16(const void *p);
uint32_t getBe32(const void *p);
void putBe16(void *p, uint16_t v);
void putBe32(void *p, uint32_t v);
void putBe64(void *p, uint64_t v);

inline size_t padLen(size_t n) {
    return (n + 3) & ~static_cast<size_t>(3);
}

// Raw view of an attribute header.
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

// A blobmsg field checked against everything a reader relies on: the name
// is NUL-terminated inside it, the type is known, a string ends in NUL.
bool blobmsgFieldValid(const blob_attr *a);
const char *blobmsgName(const blob_attr *a);

// The one place that walks a run of attributes. Calls visit(attr) for each
// attribute whose header and length lie inside [data, data+len); stops at the
// first that does not and returns false; returns true when the run ends
// cleanly. visit may return false to stop early (the walk then returns true).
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

int blobmsgParse(const blobmsg_policy *policy, int policyLen, blob_attr **tb, const void *data, size_t len);

// Growable buffer. Allocation failure is sticky and reported by ok().
// BufData is plain data, all zero when empty, so that C-style allocated
// structures can hold one (and free its data); Buf owns its data.
struct BufData {
    unsigned char *data;
    size_t len;
    size_t cap;
    bool failed;

    bool ok() const { return !failed; }
    unsigned char *grow(size_t n); // room for n more bytes, zeroed; nullptr on failure
    bool reserve(size_t n);        // capacity for n bytes in all, so that growing to it allocates nothing
    void append(const void *p, size_t n);
    void clear() { len = 0; }
};

struct Buf : BufData {
    Buf() {
        data = nullptr;
        len = 0;
        cap = 0;
        failed = false;
    }
    Buf(const Buf &) = delete;
    Buf &operator=(const Buf &) = delete;
    ~Buf();
};

// Attribute builder. nestStart returns a cookie for nestEnd, which fixes up
// the nested attribute's length to cover all that was added since.
size_t nestStart(BufData &b, unsigned id, bool extended = false);
void nestEnd(BufData &b, size_t cookie);
void putAttr(BufData &b, unsigned id, const void *data, size_t len);
void putAttrU32(BufData &b, unsigned id, uint32_t v);
void putAttrString(BufData &b, unsigned id, const char *s);

// blobmsg fields
size_t fieldStart(BufData &b, blobmsg_type type, const char *name);
inline void fieldEnd(BufData &b, size_t cookie) {
    nestEnd(b, cookie);
}
void fieldRaw(BufData &b, blobmsg_type type, const char *name, const void *value, size_t len);
void fieldString(BufData &b, const char *name, const char *value);
void fieldU8(BufData &b, const char *name, uint8_t v);
void fieldU32(BufData &b, const char *name, uint32_t v);
void fieldU64(BufData &b, const char *name, uint64_t v);
void fieldDouble(BufData &b, const char *name, double v);

struct Header {
    uint8_t type;
    uint16_t seq;
    uint32_t peer;
};

// Starts a message: header, then the container attribute. Finish with
// frameEnd; the attributes added in between form the message.
size_t frameStart(BufData &b, uint8_t type, uint16_t seq, uint32_t peer);
void frameEnd(BufData &b, size_t cookie);

enum FrameCheck { FRAME_NEED_MORE, FRAME_OK, FRAME_INVALID };

// Looks at the first bytes of a stream. With at least header and container
// header present, says whether the frame is acceptable and its total size.
FrameCheck checkFrameStart(const unsigned char *p, size_t have, size_t *total);

struct Message {
    Header hdr;
    const blob_attr *attr[ATTR_MAX]; // by message attribute id; nullptr if absent
};

// Splits a complete frame into header and message attributes. false when an
// attribute is malformed or one of the known ones has the wrong size.
bool decodeFrame(const unsigned char *frame, size_t len, Message *m);

// The code a STATUS message carries; INVALID_COMMAND when it has none.
int messageStatus(const Message &m);

// Blocking I/O on a stream socket, restarted on EINTR and short transfers.
bool writeAll(int fd, const void *p, size_t n);

enum ReadResult { READ_OK, READ_TIMEOUT, READ_TIMEOUT_MIDFRAME, READ_CLOSED, READ_INVALID, READ_REJECTED };

// Reads exactly one frame into buf. deadlineMs is on CLOCK_MONOTONIC; a
// negative deadline waits without limit. READ_TIMEOUT_MIDFRAME: the deadline
// passed with part of a frame read, so the stream is out of step.
// READ_REJECTED: the header and the container's head (12 bytes) were read
// and name a version other than 0 or a size over the limit; nothing more of
// that frame was read. READ_INVALID: no room for the frame.
ReadResult readFrame(int fd, BufData &buf, int64_t deadlineMs);

int64_t monotonicMs();

} // namespace hostwire

#endif
