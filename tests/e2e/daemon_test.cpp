// SPDX-License-Identifier: ISC
// The simulated daemon on its own and with several clients.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bus_exchanges.h"

#include "harness.h"
#include "wire.h"

namespace e2e {
namespace {

// Checks the simulated daemon in two ways. The first test goes through the runner and has one
// shell start eight probes in the background, then judges their joined output, the connection
// count in the report and the elapsed time. The other two use StartedDaemon, which forks the
// daemon's binary directly and returns from its constructor after waiting on a pipe for readiness,
// so a test can look at the socket or connect to it straight away. One of them stops the daemon by
// signal, the other speaks the raw protocol to it.
TEST(Daemon, ServesSeveralClientsAtOnce) {
    // eight probes, each answered after 0.6 s: one after the other would take 4.8 s
    if (!env("WANPROBE_E2E_EMULATOR").empty())
        GTEST_SKIP() << "the shell would run under the emulator";
    // the driver goes into the probes, not into the shell, which may be
    // built for another C library
    Result r = runCommand(scenarioPath("delayed"),
                          {"/bin/sh", "-c",
                           "for i in 1 2 3 4 5 6 7 8; do LD_PRELOAD=\"$WANPROBE_SIM_DRIVER\" \"$0\" wan26 & done; wait",
                           probePath()},
                          Out::Pipe, {"--no-preload"});
    EXPECT_EQ(40u, r.out.size()); // eight lines of "true\n"
    EXPECT_EQ(r.out.find("error"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("false"), std::string::npos) << r.out;
    EXPECT_EQ("8", r.report["bus_connections"]);
    // Together the eight need little more than one 0.6 s delay; the limit leaves room for a slow
    // machine and stays below the serial 4.8 s.
    EXPECT_LT(r.seconds, 3.5);
}

// The simulated daemon on its own, on a socket in a fresh folder.
struct StartedDaemon {
    std::string dir, sock;
    // Above zero only while a child is left to reap: stop() sets it back to -1, so the destructor
    // does not signal or wait a second time.
    pid_t pid = -1;

    explicit StartedDaemon(const std::string &scenario) {
        char tmpl[] = "/tmp/wanprobe-e2e-ubusd.XXXXXX";
        dir = mkdtemp(tmpl);
        sock = dir + "/ubus.sock";
        int ready[2];
        EXPECT_EQ(0, pipe(ready));
        pid = fork();
        if (pid == 0) {
            close(ready[0]);
            std::string fd = std::to_string(ready[1]);
            execl(UBUSD_BIN, UBUSD_BIN, "--socket", sock.c_str(), "--scenario", scenarioPath(scenario).c_str(),
                  "--ready-fd", fd.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        // The parent's write end has to go before the read: if the daemon dies early, the read
        // then returns 0 and the check fails instead of hanging.
        close(ready[1]);
        char c = 0;
        EXPECT_EQ(1, read(ready[0], &c, 1));
        close(ready[0]);
    }
    // SIGTERM; the daemon's exit status
    int stop() {
        kill(pid, SIGTERM);
        int ws = 0;
        waitpid(pid, &ws, 0);
        pid = -1;
        // Death by signal stays apart from an exit: an unhandled SIGTERM (15) would give 143, so a
        // 0 means the daemon ended by itself.
        return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    }
    ~StartedDaemon() {
        if (pid > 0)
            stop();
        unlink(sock.c_str());
        rmdir(dir.c_str());
    }
};

TEST(Daemon, ExitsOnTerminateAndRemovesItsSocket) {
    StartedDaemon d("dslite");
    struct stat st;
    EXPECT_EQ(0, stat(d.sock.c_str(), &st));
    EXPECT_EQ(0, d.stop());
    // Checked while d is still alive, as its destructor unlinks the socket too and would hide one
    // left behind.
    EXPECT_NE(0, stat(d.sock.c_str(), &st));
}

// A client's connection to the daemon's socket; -1 when none.
int connectTo(const std::string &sock) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock.c_str());
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// n bytes, or those that came within 5 s of each other.
exchanges::Bytes readBytes(int fd, size_t n) {
    exchanges::Bytes got(n);
    size_t have = 0;
    pollfd p{fd, POLLIN, 0};
    while (have < n && poll(&p, 1, 5000) == 1) {
        ssize_t r = read(fd, got.data() + have, n - have);
        if (r <= 0)
            break;
        have += static_cast<size_t>(r);
    }
    got.resize(have);
    return got;
}

TEST(Daemon, AnswersTheRecordedRunByteForByte) {
    using namespace exchanges;
    StartedDaemon d("recorded-run");
    int fd = connectTo(d.sock);
    ASSERT_GE(fd, 0);
    auto readN = [fd](size_t n) { return readBytes(fd, n); };
    EXPECT_EQ(kHello, readN(kHello.size()));
    ASSERT_EQ(static_cast<ssize_t>(kLookup.size()), write(fd, kLookup.data(), kLookup.size()));
    EXPECT_EQ(kLookupData + kLookupStatus, readN(kLookupData.size() + kLookupStatus.size()));
    ASSERT_EQ(static_cast<ssize_t>(kInvoke.size()), write(fd, kInvoke.data(), kInvoke.size()));
    EXPECT_EQ(kInvokeData + kInvokeStatus, readN(kInvokeData.size() + kInvokeStatus.size()));
    close(fd);
}

// The router's own daemon with the object server, on a socket in a fresh
// folder, serving a scenario's text.
struct RouterDaemon {
    std::string dir, sock, scenario;
    pid_t ubusd = -1, objectd = -1;

    explicit RouterDaemon(const std::string &text) {
        char tmpl[] = "/tmp/wanprobe-e2e-router.XXXXXX";
        dir = mkdtemp(tmpl);
        sock = dir + "/ubus.sock";
        scenario = dir + "/s.scn";
        std::ofstream(scenario) << text;
        mkdir((dir + "/acl").c_str(), 0700);
        ubusd = fork();
        if (ubusd == 0) {
            execl(ROUTER_UBUSD, ROUTER_UBUSD, "-s", sock.c_str(), "-A", (dir + "/acl").c_str(),
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        int ready[2];
        EXPECT_EQ(0, pipe(ready));
        objectd = fork();
        if (objectd == 0) {
            close(ready[0]);
            std::string fd = std::to_string(ready[1]);
            execl(OBJECTD_BIN, OBJECTD_BIN, "--socket", sock.c_str(), "--scenario", scenario.c_str(), "--ready-fd",
                  fd.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        close(ready[1]);
        char c[2] = {};
        // registered, then the probe's side
        EXPECT_EQ(1, read(ready[0], c, 1));
        EXPECT_EQ(1, read(ready[0], c + 1, 1));
        EXPECT_EQ(std::string("RP"), std::string(c, 2));
        close(ready[0]);
    }
    ~RouterDaemon() {
        for (pid_t p : {objectd, ubusd}) {
            kill(p, SIGTERM);
            waitpid(p, nullptr, 0);
        }
        unlink(sock.c_str());
        unlink(scenario.c_str());
        rmdir((dir + "/acl").c_str());
        rmdir(dir.c_str());
    }
};

uint32_t be32At(const exchanges::Bytes &b, size_t at) {
    return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
           static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

void put32At(exchanges::Bytes &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++)
        b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// The router's daemon, serving the recorded reply, answers the recorded
// run's client with the same frames, in the same order and of the same
// sizes, but for the ids, which it picks itself: the connection's, the
// object's and its type's.
TEST(Daemon, TheRoutersDaemonAnswersTheRecordedRunButForItsIds) {
    using namespace exchanges;
    RouterDaemon d("[object network.interface.internet]\nreply {\"up\": true, \"proto\": \"dslite\"}\n");
    int fd = connectTo(d.sock);
    ASSERT_GE(fd, 0);
    auto readN = [fd](size_t n) { return readBytes(fd, n); };
    // each id where the recorded frames have it: the header's peer, the
    // lookup's object id and type id, the call's and its answers' ids
    auto same = [](const Bytes &want, Bytes got, const std::vector<size_t> &ids) {
        if (want.size() != got.size())
            return testing::AssertionFailure() << want.size() << " bytes recorded, " << got.size() << " got";
        for (size_t at : ids)
            put32At(got, at, be32At(want, at));
        return want == got ? testing::AssertionSuccess() : testing::AssertionFailure() << "other bytes";
    };
    Bytes hello = readN(kHello.size());
    EXPECT_TRUE(same(kHello, hello, {4}));
    ASSERT_EQ(static_cast<ssize_t>(kLookup.size()), write(fd, kLookup.data(), kLookup.size()));
    Bytes found = readN(kLookupData.size() + kLookupStatus.size());
    EXPECT_TRUE(same(kLookupData + kLookupStatus, found, {48, 56}));
    ASSERT_GE(found.size(), 52u);
    uint32_t id = be32At(found, 48);
    EXPECT_NE(be32At(kLookupData, 48), id) << "the recorded id, by chance";
    Bytes invoke = kInvoke;
    put32At(invoke, 4, id);
    put32At(invoke, 16, id);
    ASSERT_EQ(static_cast<ssize_t>(invoke.size()), write(fd, invoke.data(), invoke.size()));
    size_t status = kInvokeData.size();
    Bytes answer = readN(kInvokeData.size() + kInvokeStatus.size());
    EXPECT_TRUE(same(kInvokeData + kInvokeStatus, answer, {4, 16, status + 4, status + 24}));
    close(fd);
}

// One whole frame: its header, then as many bytes as its message says.
exchanges::Bytes readFrame(int fd) {
    exchanges::Bytes head = readBytes(fd, wire::kHeaderLen + wire::kAttrHdrLen);
    if (head.size() < wire::kHeaderLen + wire::kAttrHdrLen)
        return head;
    size_t len = wire::getBe32(head.data() + wire::kHeaderLen) & wire::kAttrLenMask;
    exchanges::Bytes rest = readBytes(fd, wire::padLen(len) - wire::kAttrHdrLen);
    head.insert(head.end(), rest.begin(), rest.end());
    return head;
}

void sendFrame(int fd, const wire::Frame &f) {
    std::vector<uint8_t> b = f.bytes();
    ASSERT_TRUE(wire::writeAll(fd, b.data(), b.size()));
}

// A DATA message without its fields, sent by an object, is dropped by the
// router's daemon: its caller gets only the final status. The scripted
// daemon plays it (data-without-attr) as a daemon that passes it on.
TEST(Daemon, TheRoutersDaemonDropsADataMessageWithoutItsFields) {
    RouterDaemon d("");
    // an object of a client speaking the wire itself
    int object = connectTo(d.sock), caller = connectTo(d.sock);
    ASSERT_GE(object, 0);
    ASSERT_GE(caller, 0);
    readFrame(object);
    readFrame(caller);
    {
        wire::Frame add(UBUS_MSG_ADD_OBJECT, 1, 0);
        blob_put_string(add.buf(), UBUS_ATTR_OBJPATH, "wanprobe.test");
        void *sig = blob_nest_start(add.buf(), UBUS_ATTR_SIGNATURE);
        blobmsg_close_table(add.buf(), blobmsg_open_table(add.buf(), "status"));
        blob_nest_end(add.buf(), sig);
        sendFrame(object, add);
    }
    wire::Message m{};
    exchanges::Bytes added = readFrame(object);
    ASSERT_TRUE(wire::decodeFrame(added.data(), added.size(), &m));
    ASSERT_NE(nullptr, m.attr[UBUS_ATTR_OBJID]);
    uint32_t id = blob_get_u32(m.attr[UBUS_ATTR_OBJID]);
    readFrame(object); // its status
    for (bool withFields : {false, true}) {
        SCOPED_TRACE(withFields ? "a reply with its fields" : "a reply without its fields");
        uint16_t seq = withFields ? 2 : 1;
        wire::Frame invoke(UBUS_MSG_INVOKE, seq, id);
        blob_put_int32(invoke.buf(), UBUS_ATTR_OBJID, id);
        blob_put_string(invoke.buf(), UBUS_ATTR_METHOD, "status");
        blob_nest_end(invoke.buf(), blob_nest_start(invoke.buf(), UBUS_ATTR_DATA));
        sendFrame(caller, invoke);
        exchanges::Bytes call = readFrame(object);
        ASSERT_TRUE(wire::decodeFrame(call.data(), call.size(), &m));
        ASSERT_EQ(UBUS_MSG_INVOKE, m.hdr.type);
        wire::Frame data(UBUS_MSG_DATA, m.hdr.seq, m.hdr.peer);
        blob_put_int32(data.buf(), UBUS_ATTR_OBJID, id);
        if (withFields) {
            void *fields = blob_nest_start(data.buf(), UBUS_ATTR_DATA);
            blobmsg_add_string(data.buf(), "proto", "dslite");
            blob_nest_end(data.buf(), fields);
        }
        sendFrame(object, data);
        wire::Frame status(UBUS_MSG_STATUS, m.hdr.seq, m.hdr.peer);
        blob_put_int32(status.buf(), UBUS_ATTR_STATUS, 0);
        blob_put_int32(status.buf(), UBUS_ATTR_OBJID, id);
        sendFrame(object, status);
        exchanges::Bytes first = readFrame(caller);
        ASSERT_TRUE(wire::decodeFrame(first.data(), first.size(), &m));
        EXPECT_EQ(withFields ? UBUS_MSG_DATA : UBUS_MSG_STATUS, m.hdr.type);
        if (withFields)
            readFrame(caller); // its status
    }
    close(object);
    close(caller);
}

} // namespace
} // namespace e2e
