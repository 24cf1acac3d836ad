// SPDX-License-Identifier: ISC
// The client against a recorded exchange with the router's bus daemon: the
// bytes it sends for LOOKUP and INVOKE, and what its data handler receives
// from the daemon's DATA and STATUS.
#include <gtest/gtest.h>

#include <libubus.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bus_exchanges.h"
#include "json_blobmsg.h"
#include "wire.h"

using namespace exchanges;

namespace {

// A daemon that plays a script on one connection: send these bytes, expect
// that many bytes back, and records what came.
struct ScriptedDaemon {
    std::string dir, path;
    int listenFd = -1;
    // Filled by the thread without a lock, so a test may read it only after joining th. Only steps
    // that read something add an entry.
    std::vector<Bytes> received;
    std::thread th;

    ScriptedDaemon() {
        char tmpl[] = "/tmp/wanprobe-test.XXXXXX";
        dir = mkdtemp(tmpl);
        path = dir + "/ubus.sock";
        listenFd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, path.c_str());
        EXPECT_EQ(0, bind(listenFd, reinterpret_cast<sockaddr *>(&a), sizeof a));
        EXPECT_EQ(0, listen(listenFd, 1));
    }
    ~ScriptedDaemon() {
        if (th.joinable())
            th.join();
        close(listenFd);
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
    // steps: pairs of (bytes to send, number of bytes to read back)
    void play(const std::vector<std::pair<Bytes, size_t>> &steps) {
        th = std::thread([this, steps] {
            int fd = accept(listenFd, nullptr, nullptr);
            for (auto &s : steps) {
                if (!s.first.empty())
                    wire::writeAll(fd, s.first.data(), s.first.size());
                Bytes got(s.second);
                size_t have = 0;
                while (have < got.size()) {
                    ssize_t n = read(fd, got.data() + have, got.size() - have);
                    if (n <= 0)
                        break;
                    have += static_cast<size_t>(n);
                }
                got.resize(have);
                if (s.second)
                    received.push_back(got);
            }
            close(fd);
        });
    }
};

struct Seen {
    int calls = 0;
    int type = -1;
    Bytes payload;
};

// what the data handler was given; the request is opaque, so no private data
Seen seen;

void recordReply(ubus_request *, int type, blob_attr *msg) {
    seen.calls++;
    seen.type = type;
    const uint8_t *p = static_cast<const uint8_t *>(blob_data(msg));
    // The payload without the attribute's own header is copied, so a test can compare and parse it
    // after the call has returned.
    seen.payload.assign(p, p + blob_len(msg));
}

} // namespace

TEST(BusCapture, ClientSendsTheRecordedBytesAndHandsOverTheReply) {
    ScriptedDaemon d;
    // The greeting goes out unasked, then each reply waits for the full request before it. The
    // last step reads nothing, so three steps leave two entries in received.
    d.play({{kHello, kLookup.size()}, {kLookupData + kLookupStatus, kInvoke.size()}, {kInvokeData + kInvokeStatus, 0}});

    ubus_context *ctx = ubus_connect(d.path.c_str());
    ASSERT_NE(nullptr, ctx);
    uint32_t id = 0;
    EXPECT_EQ(0, ubus_lookup_id(ctx, "network.interface.internet", &id));
    EXPECT_EQ(0xbed4a5e7u, id);

    blob_buf req{};
    ASSERT_EQ(0, blob_buf_init(&req, 0));
    seen = Seen();
    EXPECT_EQ(0, ubus_invoke(ctx, id, "status", req.head, recordReply, nullptr, 3000));
    ubus_free(ctx);
    free(req.buf);
    // Joining makes received complete and readable from this thread.
    d.th.join();

    ASSERT_EQ(2u, d.received.size());
    EXPECT_EQ(kLookup, d.received[0]);
    EXPECT_EQ(kInvoke, d.received[1]);
    // The STATUS frame ends the call and is not passed to the handler, so the DATA frame is the
    // one call counted.
    EXPECT_EQ(1, seen.calls);
    EXPECT_EQ(2, seen.type); // DATA
    EXPECT_EQ(kFields, seen.payload);

    enum { UP, PROTO, N };
    // The order must match the enum, since tb is filled by policy index. The entries of tb point
    // into seen.payload, which must stay unchanged while they are used.
    const blobmsg_policy policy[N] = {{"up", BLOBMSG_TYPE_BOOL}, {"proto", BLOBMSG_TYPE_STRING}};
    blob_attr *tb[N];
    EXPECT_EQ(0, blobmsg_parse(policy, N, tb, seen.payload.data(), static_cast<unsigned>(seen.payload.size())));
    ASSERT_NE(nullptr, tb[UP]);
    EXPECT_EQ(1, *static_cast<uint8_t *>(blobmsg_data(tb[UP])));
    ASSERT_NE(nullptr, tb[PROTO]);
    EXPECT_STREQ("dslite", static_cast<char *>(blobmsg_data(tb[PROTO])));
}

// The daemon's frames, built as it builds them (wire::Frame on libubox),
// are the router's daemon's bytes.
TEST(BusCapture, DaemonEncoderProducesTheRecordedReplies) {
    wire::Frame lookup(UBUS_MSG_DATA, 1, 0);
    blob_put_string(lookup.buf(), UBUS_ATTR_OBJPATH, "network.interface.internet");
    blob_put_int32(lookup.buf(), UBUS_ATTR_OBJID, 0xbed4a5e7);
    blob_put_int32(lookup.buf(), UBUS_ATTR_OBJTYPE, 0xe764ed35);
    void *sig = blob_nest_start(lookup.buf(), UBUS_ATTR_SIGNATURE);
    blobmsg_close_table(lookup.buf(), blobmsg_open_table(lookup.buf(), "status"));
    blob_nest_end(lookup.buf(), sig);
    wire::Frame status(UBUS_MSG_STATUS, 1, 0);
    blob_put_int32(status.buf(), UBUS_ATTR_STATUS, 0);
    EXPECT_EQ(kLookupData + kLookupStatus, lookup.bytes() + status.bytes());

    std::vector<uint8_t> fields;
    std::string error;
    ASSERT_EQ(sim::JSON_OK, sim::jsonToBlobmsg("{\"up\": true, \"proto\": \"dslite\"}", fields, error)) << error;
    EXPECT_EQ(kFields, fields);
    wire::Frame reply(UBUS_MSG_DATA, 2, 0xbed4a5e7);
    blob_put_int32(reply.buf(), UBUS_ATTR_OBJID, 0xbed4a5e7);
    blob_put(reply.buf(), UBUS_ATTR_DATA, fields.data(), static_cast<unsigned>(fields.size()));
    EXPECT_EQ(kInvokeData, reply.bytes());
}

TEST(BusClient, FailuresOfTheDaemon) {
    // In "not found" the 8-byte header is followed by length 0x0c, which is 4 bytes for itself and
    // 8 for the status attribute holding 4. The wrong-version row would mean success but for its
    // first byte. The oversized row announces 0x00100010, that is 1,048,592 bytes. In the last row
    // a status of 4 under sequence 7 must be skipped, or the lookup would return 4 instead of 0.
    struct Case {
        const char *name;
        Bytes afterLookup; // what the daemon sends once the LOOKUP arrived
        int lookupResult;
    } cases[] = {
        {"not found", hex("00 01 0001 00000000 0000000c 01000008 00000004"), 4},
        {"hang-up", {}, 10},
        {"oversized frame", hex("00 02 0001 00000000 00100010"), 10},
        {"wrong version", hex("01 01 0001 00000000 0000000c 01000008 00000000"), 10},
        {"other seq first", hex("00 01 0007 00000000 0000000c 01000008 00000004") + kLookupData + kLookupStatus, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDaemon d;
        d.play({{kHello, kLookup.size()}, {c.afterLookup, 0}});
        ubus_context *ctx = ubus_connect(d.path.c_str());
        ASSERT_NE(nullptr, ctx);
        uint32_t id = 0;
        EXPECT_EQ(c.lookupResult, ubus_lookup_id(ctx, "network.interface.internet", &id));
        d.th.join();
        ubus_free(ctx);
    }
}

TEST(BusClient, ConnectRefusesABadGreeting) {
    // The greetings are wrong in turn by version, by message type, by being 10 bytes long instead
    // of 12, and by being absent.
    for (const Bytes &hello : {hex("01 00 0000 147611fc 00000004"), hex("00 01 0000 147611fc 00000004"),
                               hex("00 00 0000 147611fc 0000"), Bytes{}}) {
        ScriptedDaemon d;
        d.play({{hello, 0}});
        EXPECT_EQ(nullptr, ubus_connect(d.path.c_str()));
        d.th.join();
    }
    EXPECT_EQ(nullptr, ubus_connect("/nonexistent/ubus.sock"));
}

TEST(BusClient, InvokeTimesOutWithoutAStatus) {
    ScriptedDaemon d;
    // one reply, no status; then waits for the client to go
    d.play({{kHello, kLookup.size()}, {kLookupData + kLookupStatus, kInvoke.size()}, {kInvokeData, 1}});
    ubus_context *ctx = ubus_connect(d.path.c_str());
    ASSERT_NE(nullptr, ctx);
    uint32_t id = 0;
    ASSERT_EQ(0, ubus_lookup_id(ctx, "network.interface.internet", &id));
    blob_buf req{};
    blob_buf_init(&req, 0);
    seen = Seen();
    int64_t t0 = wire::monotonicMs();
    EXPECT_EQ(7, ubus_invoke(ctx, 0xbed4a5e7, "status", req.head, recordReply, nullptr, 300));
    int64_t took = wire::monotonicMs() - t0;
    EXPECT_GE(took, 290);
    EXPECT_LT(took, 3000);
    EXPECT_EQ(1, seen.calls);
    ubus_free(ctx);
    free(req.buf);
}

// The router's libubus reads a frame to its end without a limit of its
// own: a frame cut mid-way holds the call past its time-out, which is why
// the probe bounds its whole run.
TEST(BusClient, TheRoutersLibraryWaitsOnAFrameCutMidway) {
    ScriptedDaemon d;
    Bytes half(kInvokeData.begin(), kInvokeData.begin() + 20);
    d.play({{kHello, kLookup.size()}, {kLookupData + kLookupStatus, kInvoke.size()}, {half, 1}});
    pid_t child = fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
        ubus_context *ctx = ubus_connect(d.path.c_str());
        uint32_t id = 0;
        if (ctx == nullptr || ubus_lookup_id(ctx, "network.interface.internet", &id) != 0)
            _exit(2);
        blob_buf req{};
        blob_buf_init(&req, 0);
        ubus_invoke(ctx, id, "status", req.head, recordReply, nullptr, 200);
        _exit(0);
    }
    // ten times the call's time-out, and it has not returned
    sleep(2);
    int status = 0;
    EXPECT_EQ(0, waitpid(child, &status, WNOHANG));
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    d.th.join();
}
