// SPDX-License-Identifier: ISC
// libubus stand-in: a bus client speaking the daemon's wire protocol over
// its Unix stream socket.
#include <libubus.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "export.h"
#include "wire.h"

using namespace hostwire;

// Plain data, allocated as C does. Both buffers are sized at connect, so
// that a call in progress never allocates.
struct ubus_context {
    int fd;
    uint32_t localId;
    uint16_t seq;
    bool broken; // after a hang-up or a cut frame nothing more is read
    BufData rx;
    BufData tx;
};

struct ubus_request {
    void *priv;
};

namespace {

// room for the largest frame the client takes, and for a small request
const size_t kRxReserve = kHeaderLen + kMaxMsgLen;
const size_t kTxReserve = 512;

volatile sig_atomic_t stopSignal;

// As the router's event loop: SIGINT and SIGTERM are recorded, not fatal,
// so that a call in progress still gets its reply or its time-out.
void recordSignal(int sig) {
    stopSignal = sig;
}

// As the router's library sets up its event loop before it connects: its
// epoll descriptor, then the pipe that wakes the loop (read end, then write
// end), opened once and kept for the process, take the lowest free
// descriptors ahead of the socket, in that order.
int loopFd = -1;
int wakeFds[2] = {-1, -1};

void setUpEventLoop() {
    if (loopFd < 0)
        loopFd = epoll_create1(EPOLL_CLOEXEC);
    if (wakeFds[0] < 0 && pipe2(wakeFds, O_CLOEXEC | O_NONBLOCK) != 0)
        wakeFds[0] = wakeFds[1] = -1;
    signal(SIGPIPE, SIG_IGN); // a daemon that hangs up gives an error
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = recordSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

int sendFrame(ubus_context *ctx, const BufData &b) {
    if (ctx->broken || !b.ok())
        return STATUS_CONNECTION_FAILED;
    if (!writeAll(ctx->fd, b.data, b.len)) {
        ctx->broken = true;
        return STATUS_CONNECTION_FAILED;
    }
    return STATUS_OK;
}

// What a reply wait ends with: a frame, a time-out or a dead connection.
enum Next { NEXT_FRAME, NEXT_TIMEOUT, NEXT_FAILED };

// A frame whose header the client cannot take (a version other than 0, a
// size over the limit) is passed over after its first 12 bytes, and what
// follows is read as a new frame, as on a router; strict is for the HELLO,
// where such a frame fails the connect.
Next nextMessage(ubus_context *ctx, int64_t deadlineMs, Message *m, bool strict = false) {
    for (;;) {
        if (ctx->broken)
            return NEXT_FAILED;
        ReadResult r = readFrame(ctx->fd, ctx->rx, deadlineMs);
        if (r == READ_REJECTED && !strict)
            continue;
        if (r == READ_TIMEOUT_MIDFRAME)
            ctx->broken = true;
        if (r == READ_TIMEOUT || r == READ_TIMEOUT_MIDFRAME)
            return NEXT_TIMEOUT;
        if (r != READ_OK || !decodeFrame(ctx->rx.data, ctx->rx.len, m)) {
            ctx->broken = true;
            return NEXT_FAILED;
        }
        return NEXT_FRAME;
    }
}

// The router's library dereferences a NULL context; a caller that skips
// its connect check must fail here just as loudly.
void needContext(const ubus_context *ctx, const char *fn) {
    if (ctx != nullptr)
        return;
    static const char tail[] = ": NULL bus context\n";
    if (write(2, fn, strlen(fn)) < 0 || write(2, tail, sizeof tail - 1) < 0) {
        // nothing more to say
    }
    abort();
}

// The request frame, built in the buffer sized at connect.
BufData &request(ubus_context *ctx) {
    ctx->tx.clear();
    ctx->tx.failed = false;
    return ctx->tx;
}

} // namespace

extern "C" {

HOST_API struct ubus_context *ubus_connect(const char *path) {
    setUpEventLoop();
    if (path == nullptr)
        path = kDefaultSocket;
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    size_t plen = strlen(path);
    if (plen >= sizeof addr.sun_path)
        return nullptr;
    memcpy(addr.sun_path, path, plen);

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return nullptr;
    int rc;
    do
        rc = connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr);
    while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        close(fd);
        return nullptr;
    }
    ubus_context *ctx = static_cast<ubus_context *>(calloc(1, sizeof(ubus_context)));
    if (ctx == nullptr) {
        close(fd);
        return nullptr;
    }
    ctx->fd = fd;
    Message m;
    if (!ctx->rx.reserve(kRxReserve) || !ctx->tx.reserve(kTxReserve) || nextMessage(ctx, -1, &m, true) != NEXT_FRAME ||
        m.hdr.type != MSG_HELLO) {
        ubus_free(ctx);
        return nullptr;
    }
    ctx->localId = m.hdr.peer;
    return ctx;
}

HOST_API int ubus_lookup_id(struct ubus_context *ctx, const char *path, uint32_t *id) {
    needContext(ctx, "ubus_lookup_id");
    if (path == nullptr || id == nullptr)
        return STATUS_INVALID_COMMAND;
    uint16_t seq = ++ctx->seq;
    BufData &b = request(ctx);
    size_t f = frameStart(b, MSG_LOOKUP, seq, 0);
    putAttrString(b, ATTR_OBJPATH, path);
    frameEnd(b, f);
    int rc = sendFrame(ctx, b);
    if (rc != STATUS_OK)
        return rc;
    for (;;) {
        Message m;
        if (nextMessage(ctx, -1, &m) != NEXT_FRAME)
            return STATUS_CONNECTION_FAILED;
        if (m.hdr.seq != seq || m.hdr.peer != 0)
            continue;
        if (m.hdr.type == MSG_DATA && m.attr[ATTR_OBJID] != nullptr)
            *id = getBe32(m.attr[ATTR_OBJID]->data);
        else if (m.hdr.type == MSG_STATUS)
            return messageStatus(m);
    }
}

HOST_API int ubus_invoke(struct ubus_context *ctx, uint32_t obj, const char *method, struct blob_attr *msg,
                         ubus_data_handler_t cb, void *priv, int timeout) {
    needContext(ctx, "ubus_invoke");
    if (method == nullptr)
        return STATUS_INVALID_COMMAND;
    int64_t deadline = timeout > 0 ? monotonicMs() + timeout : -1;
    uint16_t seq = ++ctx->seq;
    BufData &b = request(ctx);
    size_t f = frameStart(b, MSG_INVOKE, seq, obj);
    putAttrU32(b, ATTR_OBJID, obj);
    putAttrString(b, ATTR_METHOD, method);
    if (msg != nullptr)
        putAttr(b, ATTR_DATA, blob_data(msg), blob_len(msg));
    frameEnd(b, f);
    int rc = sendFrame(ctx, b);
    if (rc != STATUS_OK)
        return rc;
    ubus_request req = {priv};
    for (;;) {
        Message m;
        Next n = nextMessage(ctx, deadline, &m);
        if (n == NEXT_TIMEOUT)
            return STATUS_TIMEOUT;
        if (n == NEXT_FAILED)
            return STATUS_CONNECTION_FAILED;
        if (m.hdr.seq != seq || m.hdr.peer != obj)
            continue;
        if (m.hdr.type == MSG_DATA) {
            if (cb != nullptr && m.attr[ATTR_DATA] != nullptr)
                cb(&req, MSG_DATA, const_cast<blob_attr *>(m.attr[ATTR_DATA]));
        } else if (m.hdr.type == MSG_STATUS) {
            return messageStatus(m);
        }
    }
}

HOST_API void ubus_free(struct ubus_context *ctx) {
    if (ctx == nullptr)
        return;
    close(ctx->fd);
    free(ctx->rx.data);
    free(ctx->tx.data);
    free(ctx);
}

} // extern "C"
