// SPDX-License-Identifier: ISC
// Bytes from the bus daemon, as the client reads them through connect,
// lookup and invoke.
#include <libubus.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "wire.h"

// Plays a bus daemon that sends the fuzz input to a libubus client, whatever the client asks. One
// listening socket, made at start-up, serves every run. In each run a thread accepts one
// connection and writes the input while the calling thread makes its requests; a reply that
// reaches handler has its proto string checked.
static int listenFd = -1;
static std::string sockPath;

static void handler(ubus_request *, int, blob_attr *msg) {
    enum { PROTO, N };
    static const blobmsg_policy policy[N] = {{"proto", BLOBMSG_TYPE_STRING}};
    blob_attr *tb[N];
    blobmsg_parse(policy, N, tb, blob_data(msg), blob_len(msg));
    if (tb[PROTO] != nullptr && std::strlen(static_cast<char *>(blobmsg_data(tb[PROTO]))) > blob_len(tb[PROTO]))
        std::abort();
}

static std::string sockDir;

// The socket and its folder go when the fuzzer ends.
static void removeSocket() {
    unlink(sockPath.c_str());
    rmdir(sockDir.c_str());
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    char tmpl[] = "/tmp/wanprobe-fuzz.XXXXXX";
    sockDir = mkdtemp(tmpl);
    sockPath = sockDir + "/ubus.sock";
    std::atexit(removeSocket);
    listenFd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The path is 35 characters and a NUL, well within sun_path.
    std::strcpy(a.sun_path, sockPath.c_str());
    if (bind(listenFd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(listenFd, 4) != 0)
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::thread daemon([&] {
        int fd = accept(listenFd, nullptr, nullptr);
        wire::writeAll(fd, data, size);
        // Ends the input for the client but leaves the other direction open, so its requests can
        // still be drained.
        shutdown(fd, SHUT_WR);
        char sink[4096];
        while (read(fd, sink, sizeof sink) > 0) {
        }
        close(fd);
    });
    ubus_context *ctx = ubus_connect(sockPath.c_str());
    if (ctx != nullptr) {
        uint32_t id = 0;
        // The result is ignored: after a failed lookup id stays 0 and the invoke still runs.
        ubus_lookup_id(ctx, "network.interface.internet", &id);
        blob_buf req{};
        blob_buf_init(&req, 0);
        ubus_invoke(ctx, id, "status", req.head, handler, nullptr, 1000);
        std::free(req.buf);
        ubus_free(ctx);
    }
    // Must follow ubus_free, whose close ends the thread's read loop.
    daemon.join();
    return 0;
}
