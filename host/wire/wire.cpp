// SPDX-License-Identifier: ISC
#include "wire.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace hostwire {

// Encodes and decodes big-endian blob attributes and the framed messages built from them, and
// moves those frames over a socket. Builders append to a BufData: a start call reserves a header
// and returns its offset, the contents follow, and the end call writes the final length, so nested
// starts and ends must pair up. A failed allocation sets a flag that later steps check, which lets
// a caller build a whole message and test once. For input, readFrame collects one complete frame,
// decodeFrame indexes its attributes, and blobmsgParse matches named fields against a policy.
uint16_t getBe16(const void *p) {
    const unsigned char *b = static_cast<const unsigned char *>(p);
    return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

uint32_t getBe32(const void *p) {
    const unsigned char *b = static_cast<const unsigned char *>(p);
    // The casts come before the shifts because a byte promoted to int would overflow the sign bit
    // when shifted by 24.
    return (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
           (static_cast<uint32_t>(b[2]) << 8) | b[3];
}

void putBe16(void *p, uint16_t v) {
    unsigned char *b = static_cast<unsigned char *>(p);
    b[0] = static_cast<unsigned char>(v >> 8);
    b[1] = static_cast<unsigned char>(v);
}

void putBe32(void *p, uint32_t v) {
    unsigned char *b = static_cast<unsigned char *>(p);
    b[0] = static_cast<unsigned char>(v >> 24);
    b[1] = static_cast<unsigned char>(v >> 16);
    b[2] = static_cast<unsigned char>(v >> 8);
    b[3] = static_cast<unsigned char>(v);
}

void putBe64(void *p, uint64_t v) {
    unsigned char *b = static_cast<unsigned char *>(p);
    putBe32(b, static_cast<uint32_t>(v >> 32));
    putBe32(b + 4, static_cast<uint32_t>(v));
}

// Offset of the value inside a blobmsg field's payload, 0 when the name
// header does not fit.
static size_t blobmsgHdrLen(const blob_attr *a) {
    // The raw length must already be at least a header, or this subtraction wraps; blobmsgParse
    // checks that before it gets here.
    size_t len = attrRawLen(a) - kAttrHdrLen;
    // The shortest name header is two length bytes and the NUL of an empty name.
    if (len < 3)
        return 0;
    const unsigned char *d = reinterpret_cast<const unsigned char *>(a->data);
    size_t namelen = getBe16(d);
    if (2 + namelen + 1 > len || d[2 + namelen] != '\0')
        return 0;
    // The value starts on a 4-byte boundary: the name "id" takes 2 + 2 + 1 = 5 bytes, so its value
    // begins at offset 8.
    size_t hdr = padLen(2 + namelen + 1);
    return hdr <= len ? hdr : 0;
}

// A value of a blobmsg type, as the library checks it: integers of their
// exact size, a double of at least 8 bytes, a string ending in NUL.
static bool valueValid(unsigned type, const char *value, size_t vlen) {
    switch (type) {
    case BLOBMSG_TYPE_STRING:
        return vlen > 0 && value[vlen - 1] == '\0';
    case BLOBMSG_TYPE_INT8:
        return vlen == 1;
    case BLOBMSG_TYPE_INT16:
        return vlen == 2;
    case BLOBMSG_TYPE_INT32:
        return vlen == 4;
    case BLOBMSG_TYPE_INT64:
        return vlen == 8;
    case BLOBMSG_TYPE_DOUBLE:
        return vlen >= 8;
    default:
        // Arrays, tables and the unspecified type pass without a look at their contents; types
        // above double are refused.
        return type <= BLOBMSG_TYPE_DOUBLE;
    }
}

bool blobmsgFieldValid(const blob_attr *a) {
    size_t len = attrRawLen(a) - kAttrHdrLen;
    if (!attrExtended(a))
        // no name header: the whole payload is the value
        return valueValid(attrId(a), a->data, len);
    size_t hdr = blobmsgHdrLen(a);
    return hdr != 0 && valueValid(attrId(a), a->data + hdr, len - hdr);
}

// Skips the two length bytes. The result points into the attribute and is a terminated string only
// for an extended one that passed blobmsgFieldValid.
const char *blobmsgName(const blob_attr *a) {
    return a->data + 2;
}

// Fills tb with pointers into data, so data must outlive them. An invalid field returns -1 and may
// leave earlier matches in tb, while leftover bytes too short for another attribute just end the
// walk with 0.
int blobmsgParse(const blobmsg_policy *policy, int policyLen, blob_attr **tb, const void *data, size_t len) {
    for (int i = 0; i < policyLen; i++)
        tb[i] = nullptr;
    if (data == nullptr || len == 0)
        return -EINVAL;
    const unsigned char *p = static_cast<const unsigned char *>(data);
    // The walk goes on while the next attribute's length, rounded up to a
    // multiple of 4, is at least a header and fits: a last field without
    // its padding is not inside the buffer.
    for (size_t rem = len; rem >= kAttrHdrLen;) {
        const blob_attr *a = reinterpret_cast<const blob_attr *>(p);
        size_t step = padLen(attrRawLen(a));
        if (step < kAttrHdrLen || step > rem)
            break;
        if (attrRawLen(a) < kAttrHdrLen || !blobmsgFieldValid(a))
            return -1;
        if (attrExtended(a)) {
            // the name-length field must be the policy name's length: a
            // header that counts its NUL names no field
            size_t namelen = getBe16(a->data);
            for (int i = 0; i < policyLen; i++) {
                // A filled slot is skipped, so the first of several fields with the same name and
                // accepted type wins.
                if (tb[i] != nullptr || policy[i].name == nullptr)
                    continue;
                if (policy[i].type != BLOBMSG_TYPE_UNSPEC && attrId(a) != static_cast<unsigned>(policy[i].type))
                    continue;
                if (namelen == strlen(policy[i].name) && strcmp(policy[i].name, blobmsgName(a)) == 0)
                    tb[i] = const_cast<blob_attr *>(a);
            }
        }
        p += step;
        rem -= step;
    }
    return 0;
}

Buf::~Buf() {
    // The block comes from realloc in BufData::reserve, so free is its match; a null pointer is
    // harmless here.
    free(data);
}

// Extends the buffer by n zeroed bytes and returns where they start. The pointer holds only until
// the next growth, which may move the block; once a call fails, every later one returns null.
unsigned char *BufData::grow(size_t n) {
    if (failed)
        return nullptr;
    // far above any message; stops a runaway builder
    const size_t limit = static_cast<size_t>(kMaxMsgLen) * 64;
    // Testing n alone first keeps len + n from wrapping around.
    if (n > limit || len + n > limit) {
        failed = true;
        return nullptr;
    }
    if (len + n > cap) {
        // Capacity doubles from 256: an empty buffer asked for 600 bytes goes 256, 512, 1024.
        size_t ncap = cap ? cap : 256;
        while (ncap < len + n)
            ncap *= 2;
        if (!reserve(ncap)) {
            failed = true;
            return nullptr;
        }
    }
    unsigned char *p = data + len;
    memset(p, 0, n);
    len += n;
    return p;
}

bool BufData::reserve(size_t n) {
    if (n <= cap)
        return true;
    // The result goes to a separate pointer because a failed realloc leaves the old block
    // allocated, and data must still refer to it.
    unsigned char *nd = static_cast<unsigned char *>(realloc(data, n));
    if (nd == nullptr)
        return false;
    data = nd;
    cap = n;
    return true;
}

// The source must not lie inside this same buffer, since growing may move the block before the
// copy.
void BufData::append(const void *p, size_t n) {
    unsigned char *dst = grow(n);
    if (dst != nullptr && n > 0)
        memcpy(dst, p, n);
}

size_t nestStart(BufData &b, unsigned id, bool extended) {
    // An offset rather than a pointer, so it stays correct when the buffer moves.
    size_t cookie = b.len;
    unsigned char *p = b.grow(kAttrHdrLen);
    // The length covers just the header for now; nestEnd replaces it once the contents are known.
    if (p != nullptr)
        putBe32(p, (extended ? kAttrExtended : 0) | ((id & 0x7f) << 24) | kAttrHdrLen);
    return cookie;
}

void nestEnd(BufData &b, size_t cookie) {
    if (!b.ok())
        return;
    unsigned char *p = b.data + cookie;
    // Keeps the id and the extended flag while the length bits are replaced.
    uint32_t idbits = getBe32(p) & ~kAttrLenMask;
    size_t rawLen = b.len - cookie;
    if (rawLen > kAttrLenMask) {
        b.failed = true;
        return;
    }
    putBe32(p, idbits | static_cast<uint32_t>(rawLen));
}

// Pads the buffer after an attribute's value; the attribute's own length
// stays unpadded, the next attribute starts aligned.
static void finishAttr(BufData &b, size_t cookie) {
    nestEnd(b, cookie);
    // A 3-byte value after a 4-byte header ends at 7, so one zero byte follows while the stored
    // length stays 7. This counts from the buffer's start, so attributes must begin at multiples
    // of 4.
    size_t pad = padLen(b.len) - b.len;
    if (pad)
        b.grow(pad);
}

void putAttr(BufData &b, unsigned id, const void *data, size_t len) {
    size_t c = nestStart(b, id);
    b.append(data, len);
    finishAttr(b, c);
}

void putAttrU32(BufData &b, unsigned id, uint32_t v) {
    unsigned char be[4];
    putBe32(be, v);
    putAttr(b, id, be, sizeof be);
}

void putAttrString(BufData &b, unsigned id, const char *s) {
    // The NUL is part of the value; decodeFrame refuses an object path or method without it.
    putAttr(b, id, s, strlen(s) + 1);
}

size_t fieldStart(BufData &b, blobmsg_type type, const char *name) {
    size_t c = nestStart(b, type, true);
    size_t namelen = strlen(name);
    // Room for the length, the name, its NUL and padding; the padding is already zero because grow
    // clears it.
    unsigned char *p = b.grow(padLen(2 + namelen + 1));
    if (p != nullptr) {
        putBe16(p, static_cast<uint16_t>(namelen));
        memcpy(p + 2, name, namelen + 1);
    }
    return c;
}

void fieldRaw(BufData &b, blobmsg_type type, const char *name, const void *value, size_t len) {
    size_t c = fieldStart(b, type, name);
    b.append(value, len);
    finishAttr(b, c);
}

void fieldString(BufData &b, const char *name, const char *value) {
    fieldRaw(b, BLOBMSG_TYPE_STRING, name, value, strlen(value) + 1);
}

void fieldU8(BufData &b, const char *name, uint8_t v) {
    fieldRaw(b, BLOBMSG_TYPE_INT8, name, &v, 1);
}

void fieldU32(BufData &b, const char *name, uint32_t v) {
    unsigned char be[4];
    putBe32(be, v);
    fieldRaw(b, BLOBMSG_TYPE_INT32, name, be, sizeof be);
}

void fieldU64(BufData &b, const char *name, uint64_t v) {
    unsigned char be[8];
    putBe64(be, v);
    fieldRaw(b, BLOBMSG_TYPE_INT64, name, be, sizeof be);
}

void fieldDouble(BufData &b, const char *name, double v) {
    uint64_t bits;
    // Copies the bit pattern, since putBe64 needs an integer and a plain conversion would change
    // the value.
    memcpy(&bits, &v, sizeof bits);
    unsigned char be[8];
    putBe64(be, bits);
    fieldRaw(b, BLOBMSG_TYPE_DOUBLE, name, be, sizeof be);
}

// Writes the message header and opens the outer attribute that holds all others. The returned
// offset is the frame's start, which frameEnd expects back after the attributes are added.
size_t frameStart(BufData &b, uint8_t type, uint16_t seq, uint32_t peer) {
    size_t start = b.len;
    unsigned char *h = b.grow(kHeaderLen);
    if (h != nullptr) {
        h[0] = 0;
        h[1] = type;
        putBe16(h + 2, seq);
        putBe32(h + 4, peer);
    }
    nestStart(b, 0);
    return start;
}

void frameEnd(BufData &b, size_t cookie) {
    // The outer attribute begins right after the message header, so its length excludes that
    // header.
    nestEnd(b, cookie + kHeaderLen);
}

// Judges a frame from its first bytes, before the body has arrived. total is set only on FRAME_OK
// and counts the message header plus the attribute's unpadded length.
FrameCheck checkFrameStart(const unsigned char *p, size_t have, size_t *total) {
    if (have < kHeaderLen + kAttrHdrLen)
        return FRAME_NEED_MORE;
    const blob_attr *c = reinterpret_cast<const blob_attr *>(p + kHeaderLen);
    size_t raw = attrRawLen(c);
    if (p[0] != 0 || raw < kAttrHdrLen || padLen(raw) > kMaxMsgLen)
        return FRAME_INVALID;
    *total = kHeaderLen + raw;
    return FRAME_OK;
}

// The attribute pointers in m refer into frame, which must stay in place while m is used. On
// failure m may be partly filled.
bool decodeFrame(const unsigned char *frame, size_t len, Message *m) {
    memset(m, 0, sizeof *m);
    size_t total = 0;
    // The length must match exactly, so a frame with trailing bytes is refused as well as a short
    // one.
    if (checkFrameStart(frame, len, &total) != FRAME_OK || total != len)
        return false;
    m->hdr.type = frame[1];
    m->hdr.seq = getBe16(frame + 2);
    m->hdr.peer = getBe32(frame + 4);
    const blob_attr *c = reinterpret_cast<const blob_attr *>(frame + kHeaderLen);
    bool sane = true;
    bool clean = walkAttrs(c->data, attrRawLen(c) - kAttrHdrLen, [&](const blob_attr *a) {
        unsigned id = attrId(a);
        size_t plen = attrRawLen(a) - kAttrHdrLen;
        // The 4-byte check lets messageStatus read the value without testing its size.
        if ((id == ATTR_STATUS || id == ATTR_OBJID || id == ATTR_OBJTYPE) && plen != 4)
            sane = false;
        if ((id == ATTR_OBJPATH || id == ATTR_METHOD) && (plen == 0 || a->data[plen - 1] != '\0'))
            sane = false;
        if (!sane)
            return false;
        // The first attribute with a given id is kept; repeats and ids from ATTR_MAX up are
        // ignored.
        if (id < ATTR_MAX && m->attr[id] == nullptr)
            m->attr[id] = a;
        return true;
    });
    return clean && sane;
}

int messageStatus(const Message &m) {
    const blob_attr *s = m.attr[ATTR_STATUS];
    // A message without a status attribute counts as an invalid command, not as success.
    return s != nullptr ? static_cast<int>(getBe32(s->data)) : STATUS_INVALID_COMMAND;
}

bool writeAll(int fd, const void *p, size_t n) {
    const unsigned char *b = static_cast<const unsigned char *>(p);
    while (n > 0) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE. send may
        // take only part of the data, hence the loop; after a failure some bytes may already be
        // out.
        ssize_t w = send(fd, b, n, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        b += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

int64_t monotonicMs() {
    struct timespec ts;
    // The monotonic clock ignores changes to the wall clock, so deadlines built on it do not jump.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Reads n bytes; waits for each chunk until the deadline. *got counts what
// arrived.
static ReadResult readExact(int fd, unsigned char *p, size_t n, int64_t deadlineMs, size_t *got) {
    while (n > 0) {
        // A negative deadline leaves this at -1, which makes poll wait without limit.
        int wait = -1;
        if (deadlineMs >= 0) {
            // Recomputed on each pass from a fixed deadline, so a peer sending a byte at a time
            // cannot extend the wait.
            int64_t left = deadlineMs - monotonicMs();
            if (left <= 0)
                return READ_TIMEOUT;
            // poll takes an int, so a longer wait is cut and the loop polls again.
            wait = left > 0x7fffffff ? 0x7fffffff : static_cast<int>(left);
        }
        struct pollfd pfd = {fd, POLLIN, 0};
        int ready = poll(&pfd, 1, wait);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return READ_CLOSED;
        }
        if (ready == 0)
            continue; // re-checks the deadline
        ssize_t r = read(fd, p, n);
        if (r < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return READ_CLOSED;
        }
        // Zero bytes means the peer closed the connection, even if part of the data had arrived.
        if (r == 0)
            return READ_CLOSED;
        p += r;
        n -= static_cast<size_t>(r);
        *got += static_cast<size_t>(r);
    }
    return READ_OK;
}

// Reads the fixed-size start first, as it tells how long the rest is, then exactly that rest, so
// no byte of the next frame is consumed.
ReadResult readFrame(int fd, BufData &buf, int64_t deadlineMs) {
    buf.clear();
    unsigned char *start = buf.grow(kHeaderLen + kAttrHdrLen);
    if (start == nullptr)
        return READ_INVALID;
    size_t got = 0;
    ReadResult r = readExact(fd, start, kHeaderLen + kAttrHdrLen, deadlineMs, &got);
    // A plain timeout means nothing was consumed and the stream is still at a frame boundary; once
    // bytes are taken, a new call would start inside a frame.
    if (r == READ_TIMEOUT && got > 0)
        return READ_TIMEOUT_MIDFRAME;
    if (r != READ_OK)
        return r;
    size_t total = 0;
    if (checkFrameStart(buf.data, buf.len, &total) != FRAME_OK)
        return READ_REJECTED;
    size_t rest = total - buf.len;
    if (rest == 0)
        return READ_OK;
    unsigned char *more = buf.grow(rest);
    if (more == nullptr)
        return READ_INVALID;
    r = readExact(fd, more, rest, deadlineMs, &got);
    // The frame's start has already been read, so a timeout here is mid-frame even if none of the
    // rest arrived.
    return r == READ_TIMEOUT ? READ_TIMEOUT_MIDFRAME : r;
}

} // namespace hostwire
