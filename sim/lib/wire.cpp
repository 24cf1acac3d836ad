// SPDX-License-Identifier: ISC
#include "wire.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace wire {

// Builds, checks and splits the bus's message frames, and writes bytes to a socket. Numbers of the
// frame header are big-endian and handled byte by byte, so neither alignment nor the host's byte
// order matters. A Frame joins its header and blob buffer in bytes(); for input, checkFrameStart()
// gives the frame's size and decodeFrame() splits the complete frame. A Message's attributes point
// into the caller's frame, which must outlive it.
uint16_t getBe16(const void *p) {
    const unsigned char *b = static_cast<const unsigned char *>(p);
    return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

uint32_t getBe32(const void *p) {
    const unsigned char *b = static_cast<const unsigned char *>(p);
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

Frame::Frame(uint8_t type, uint16_t seq, uint32_t peer) : buf_() {
    header_[0] = 0;
    header_[1] = type;
    putBe16(header_ + 2, seq);
    putBe32(header_ + 4, peer);
    // A failed allocation is only remembered here; bytes() then returns an empty vector.
    ok_ = blob_buf_init(&buf_, 0) == 0;
}

Frame::~Frame() {
    blob_buf_free(&buf_);
}

std::vector<uint8_t> Frame::bytes() const {
    if (!ok_)
        return {};
    // head is read afresh at each call, since libubox may move the buffer as it grows.
    const uint8_t *msg = reinterpret_cast<const uint8_t *>(buf_.head);
    std::vector<uint8_t> out(header_, header_ + kHeaderLen);
    out.insert(out.end(), msg, msg + blob_raw_len(buf_.head));
    return out;
}

// Sets *total only with FRAME_OK. A raw length of 20, container header included, makes a frame of
// 28 bytes.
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

bool decodeFrame(const unsigned char *frame, size_t len, Message *m) {
    // Cleared first, so absent attributes are nullptr, also after a failure.
    memset(m, 0, sizeof *m);
    size_t total = 0;
    if (checkFrameStart(frame, len, &total) != FRAME_OK || total != len)
        return false;
    m->hdr.type = frame[1];
    m->hdr.seq = getBe16(frame + 2);
    m->hdr.peer = getBe32(frame + 4);
    const blob_attr *c = reinterpret_cast<const blob_attr *>(frame + kHeaderLen);
    bool sane = true;
    // walkAttrs() returns true when the visitor stops it early, so a bad size must be told through
    // sane.
    bool clean = walkAttrs(c->data, attrRawLen(c) - kAttrHdrLen, [&](const blob_attr *a) {
        unsigned id = attrId(a);
        size_t plen = attrRawLen(a) - kAttrHdrLen;
        if ((id == UBUS_ATTR_STATUS || id == UBUS_ATTR_OBJID || id == UBUS_ATTR_OBJTYPE) && plen != 4)
            sane = false;
        // Strings must end in NUL, as they are later used as C strings.
        if ((id == UBUS_ATTR_OBJPATH || id == UBUS_ATTR_METHOD) && (plen == 0 || a->data[plen - 1] != '\0'))
            sane = false;
        if (!sane)
            return false;
        // Of a repeated attribute the first counts; unknown ids are passed over.
        if (id < UBUS_ATTR_MAX && m->attr[id] == nullptr)
            m->attr[id] = a;
        return true;
    });
    return clean && sane;
}

bool writeAll(int fd, const void *p, size_t n) {
    const unsigned char *b = static_cast<const unsigned char *>(p);
    while (n > 0) {
        // MSG_NOSIGNAL makes a closed peer an error here instead of a SIGPIPE that would end the
        // process.
        ssize_t w = send(fd, b, n, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // send() may take fewer bytes than asked; the loop goes on with the rest.
        b += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

int64_t monotonicMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

} // namespace wire
