// SPDX-License-Identifier: ISC
// Simulated bus daemon: the server side of the bus protocol, answering
// LOOKUP and INVOKE for the objects of a scenario, with scripted faults.
//   wanprobe-ubusd --socket PATH --scenario FILE [--log FILE] [--trace FILE] [--ready-fd N]
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "events.h"
#include "json_blobmsg.h"
#include "printable.h"
#include "scenario.h"
#include "wire.h"

using namespace hostwire;

namespace {

// Serves the bus from a single thread: loop waits in ppoll, accepts clients, cuts their bytes into
// frames, and answers from the loaded scenario. Nothing is written to a client directly; answers
// are queued in the connection's tx and leave when loop flushes at the end of a round. The answers
// to a call are built at once but wait in timers until due, tied to their connection by serial
// number. Scripted faults queue their bytes first and then silence the connection, since a
// silenced one takes no more output. serve loads the scenario, installs the signal handlers and
// opens the socket before it enters loop.
volatile sig_atomic_t stopRequested = 0;
// The handler only sets a flag; loop tests it between waits and does the real shutdown work
// outside signal context.
void onStop(int) {
    stopRequested = 1;
}

constexpr size_t kMaxClients = 64;

// One client. The descriptor is not closed by a destructor: loop closes it when it drops the
// connection, and serve closes those left at the end. The default of -1 lets step use a Conn as a
// mere byte collector.
struct Conn {
    int fd = -1;
    uint32_t peer = 0;
    std::vector<uint8_t> rx;
    std::vector<uint8_t> tx;
    // Asks loop to close the connection once tx is empty, so that bytes queued before a hang-up
    // still reach the client.
    bool closeWhenFlushed = false;
    bool silenced = false;        // after a scripted hang-up or bad frame, nothing more is sent
    int64_t unansweredSince = -1; // a call left without its final status, for the trace
};

// A piece of an answer waiting for its time. It names its connection by serial rather than by
// pointer, because the client may be gone before the time comes.
struct Timed {
    uint64_t connSerial;
    std::vector<uint8_t> bytes;
    bool hangup;
    bool reply;       // a reply the probe's library takes
    std::string what; // for the trace, when it is sent
};

// What the probe's library takes from a reply's field table.
std::string protoText(const std::vector<uint8_t> &fields) {
    std::string proto;
    return sim::protoOf(fields, proto) ? "proto \"" + proto + "\"" : "no string \"proto\"";
}

std::string kindText(sim::Action::Kind kind) {
    switch (kind) {
    case sim::Action::TRUNCATED:
        return "a cut frame, then a hang-up";
    case sim::Action::OVERSIZE:
        return "a frame claiming more than 1 MiB";
    case sim::Action::SILENT:
        return "silence: no answer will come";
    default:
        return "a hang-up";
    }
}

std::string hex32(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08x", v);
    return b;
}

struct Daemon {
    sim::Scenario sc;
    int listenFd = -1;
    FILE *log = nullptr;
    FILE *traceFile = nullptr;
    std::map<uint64_t, std::unique_ptr<Conn>> conns; // by serial
    // Keyed by due time in monotonic milliseconds. Entries with equal keys keep the order they
    // were added in, so script steps with no delay between them go out in script order.
    std::multimap<int64_t, Timed> timers;
    // Serials are not reused, so a late timer cannot hit a newer connection. They start at 1
    // because loop puts 0 in the listening socket's slot.
    uint64_t nextSerial = 1;
    uint32_t nextPeer = 0x147611fc;

    // Copies the bytes out; the Buf keeps and later frees its own.
    static std::vector<uint8_t> take(Buf &b) { return std::vector<uint8_t>(b.data, b.data + b.len); }

    // Flushed line by line, so that another process can follow the file while the daemon runs.
    void logLine(const char *what) {
        if (log != nullptr) {
            std::fprintf(log, "%s\n", what);
            std::fflush(log);
        }
    }

    // One event of a kind, with its time, for the runner's trace.
    void trace(const char *kind, const std::string &what, const std::string &data = "-") {
        if (traceFile == nullptr)
            return;
        // The stamp is in microseconds: 12 s and 345678 ns give 12000345. It uses the same clock
        // as monotonicMs, so it can be set against the timers.
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        // one line an event, whatever the scenario's names hold
        std::fprintf(traceFile, "%lld bus %s %s %s\n", static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000,
                     kind, data.c_str(), sim::printable(what).c_str());
        std::fflush(traceFile);
    }

    // Bytes a client sent that are no frame; the runner counts these lines.
    void logStray(size_t n, uint64_t serial) {
        std::string line = "stray " + std::to_string(n);
        logLine(line.c_str());
        trace(SIM_EV_STRAY,
              "connection " + std::to_string(serial) + ": " + std::to_string(n) + " bytes that are no frame");
    }

    // Only queues; flush does the writing. Bytes for a silenced connection are dropped here, which
    // is why a fault must send before it silences.
    void send(Conn &c, const std::vector<uint8_t> &bytes) {
        if (!c.silenced)
            c.tx.insert(c.tx.end(), bytes.begin(), bytes.end());
    }

    // Lets what is already in tx go out but accepts nothing after it. The descriptor stays open
    // until loop has flushed the queue.
    void hangup(Conn &c) {
        c.closeWhenFlushed = true;
        c.silenced = true;
    }

    // Faults that end a connection: hang-up, a cut frame, a huge frame.
    void fault(Conn &c, sim::Action::Kind kind, uint16_t seq, uint32_t peer) {
        if (kind == sim::Action::TRUNCATED) {
            Buf b;
            size_t f = frameStart(b, MSG_DATA, seq, peer);
            putAttrU32(b, ATTR_OBJID, peer);
            frameEnd(b, f);
            std::vector<uint8_t> bytes = take(b);
            // The whole frame is 20 bytes: 8 of header, 4 of container head and 8 for the id
            // attribute. Fourteen are sent, so the client reads a valid length and then loses the
            // connection six bytes short.
            bytes.resize(bytes.size() - 6); // promised more than it sends
            send(c, bytes);
            hangup(c);
        } else if (kind == sim::Action::OVERSIZE) {
            Buf b;
            size_t f = frameStart(b, MSG_DATA, seq, peer);
            frameEnd(b, f);
            // The container's length word follows the 8-byte header. Overwriting it after frameEnd
            // makes a 12-byte frame claim 1048640 bytes, 64 over the limit.
            putBe32(b.data + kHeaderLen, kMaxMsgLen + 64); // claims 1 MiB and more
            send(c, take(b));
            c.silenced = true; // keeps the connection open: the client must not wait for it
        } else if (kind == sim::Action::SILENT) {
            c.silenced = true; // open and quiet: the client waits
        } else {
            hangup(c);
        }
    }

    // Builds the message that ends a request. With withObj set, the number in the header's peer
    // field is repeated as an object id attribute, as the answers to calls have it.
    std::vector<uint8_t> statusFrame(uint16_t seq, uint32_t peer, int code, bool withObj) {
        Buf b;
        size_t f = frameStart(b, MSG_STATUS, seq, peer);
        putAttrU32(b, ATTR_STATUS, static_cast<uint32_t>(code));
        if (withObj)
            putAttrU32(b, ATTR_OBJID, peer);
        frameEnd(b, f);
        return take(b);
    }

    // Takes one client per round. Others still waiting keep the listening socket readable, so the
    // next ppoll returns at once for them.
    void accept() {
        sockaddr_un peerAddr{};
        socklen_t peerLen = sizeof peerAddr;
        // The new socket must be non-blocking: receive reads until nothing is left and flush
        // writes until the socket is full, and either would otherwise stall every client.
        int fd = ::accept4(listenFd, reinterpret_cast<sockaddr *>(&peerAddr), &peerLen, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        logLine("connect");
        // The client is already in the log as a connect, but it is closed without a greeting and
        // uses up neither a serial nor a peer number.
        if (conns.size() >= kMaxClients) {
            trace(SIM_EV_TOO_MANY, "a connection refused: too many clients");
            close(fd);
            return;
        }
        auto c = std::make_unique<Conn>();
        c->fd = fd;
        c->peer = nextPeer++;
        std::string name = "connection " + std::to_string(nextSerial);
        if (sc.noHello) {
            trace(SIM_EV_NO_GREETING, name + " accepted; no greeting (the scenario's daemon never greets)");
            // Its requests are still read and parsed, but none is answered.
            c->silenced = true;
        } else {
            trace(SIM_EV_GREETING, name + " accepted; greeting sent (version " + std::to_string(sc.helloVersion) +
                                       ", peer " + hex32(c->peer) + ")");
            Buf b;
            size_t f = frameStart(b, MSG_HELLO, 0, c->peer);
            frameEnd(b, f);
            // The version is the first byte of the header, so it is patched into the finished
            // frame. A scenario can thus greet with a version the client does not accept.
            b.data[0] = static_cast<unsigned char>(sc.helloVersion);
            send(*c, take(b));
        }
        // The greeting is already queued, so these faults follow it on the wire. If there was no
        // greeting, the connection is silenced and no fault frame is queued, but a hang-up still
        // closes it.
        for (const sim::Action &a : sc.afterHello) {
            trace(SIM_EV_AFTER_GREETING, name + ": after the greeting, " + kindText(a.kind));
            fault(*c, a.kind, 0, 0);
        }
        // The new connection is not in this round's poll list, so its input is first read in the
        // next round; its greeting is flushed in this one.
        conns[nextSerial++] = std::move(c);
    }

    void lookup(uint64_t serial, Conn &c, const Message &m) {
        uint16_t seq = m.hdr.seq;
        // A lookup without a path attribute becomes an empty pattern, which matches every object.
        std::string want = m.attr[ATTR_OBJPATH] ? m.attr[ATTR_OBJPATH]->data : "";
        std::string name =
            "connection " + std::to_string(serial) + ": lookup of " + (want.empty() ? "every object" : want);
        // A scripted fault replaces the whole answer. The return in the body means that only the
        // first one is played.
        for (const sim::Action &a : sc.onLookup) {
            trace(SIM_EV_LOOKUP_FAULT, name + ": answered with " + kindText(a.kind));
            fault(c, a.kind, seq, 0);
            return;
        }
        bool any = false;
        for (const sim::Object &o : sc.objects) {
            // A trailing '*' makes the rest a prefix: "network.interface.*" matches
            // "network.interface.wan", and "*" alone matches everything. The empty test comes
            // first because back() needs a non-empty string.
            bool match = want.empty() || o.path == want ||
                         (want.back() == '*' && o.path.compare(0, want.size() - 1, want, 0, want.size() - 1) == 0);
            if (!match)
                continue;
            any = true;
            trace(SIM_EV_FOUND,
                  name + ": found " + o.path + " (id " + hex32(o.id) + (o.hasStatus ? "" : ", no status method") + ")");
            Buf b;
            size_t f = frameStart(b, MSG_DATA, seq, 0);
            putAttrString(b, ATTR_OBJPATH, o.path.c_str());
            putAttrU32(b, ATTR_OBJID, o.id);
            putAttrU32(b, ATTR_OBJTYPE, o.type);
            // The signature is sent even when it is empty, which tells the client that the object
            // has no methods. The status method is listed with an empty table, so it declares no
            // arguments.
            size_t sig = nestStart(b, ATTR_SIGNATURE);
            if (o.hasStatus) {
                size_t t = fieldStart(b, BLOBMSG_TYPE_TABLE, "status");
                fieldEnd(b, t);
            }
            nestEnd(b, sig);
            frameEnd(b, f);
            send(c, take(b));
        }
        if (!any)
            trace(SIM_EV_NOT_FOUND, name + ": not found (status 4)");
        // Each match went out as its own DATA message with the request's number; this status
        // closes the series, whether or not anything was found.
        send(c, statusFrame(seq, 0, any ? STATUS_OK : STATUS_NOT_FOUND, false));
    }

    void invoke(uint64_t serial, Conn &c, const Message &m) {
        uint16_t seq = m.hdr.seq;
        // In a call, the header's peer field carries the id of the object called, as handed out by
        // lookup.
        uint32_t id = m.hdr.peer;
        const sim::Object *obj = nullptr;
        std::string index = "-";
        // There is no break, so if two objects share an id, the later one in the scenario is used.
        // Its position goes into the trace as the event's data, or "-" if none matched.
        for (size_t i = 0; i < sc.objects.size(); i++)
            if (sc.objects[i].id == id)
                obj = &sc.objects[i], index = std::to_string(i);
        const char *method = m.attr[ATTR_METHOD] ? m.attr[ATTR_METHOD]->data : "";
        const blob_attr *req = m.attr[ATTR_DATA];
        std::string name = "connection " + std::to_string(serial) + ": call";
        trace(SIM_EV_CALL,
              name + " of " + (obj ? obj->path : "id " + hex32(id)) + ", method \"" + method + "\", request " +
                  (req == nullptr ? std::string("none (no table)")
                   : attrRawLen(req) == kAttrHdrLen
                       ? std::string("{} (an empty table)")
                       : std::to_string(attrRawLen(req) - kAttrHdrLen) + " bytes of fields"),
              index);
        // Refusals are tested in a fixed order: object, method, request table. A call with several
        // faults gets the status of the first.
        if (obj == nullptr) {
            trace(SIM_EV_CALL_REFUSED, name + ": no such object, status 4 sent");
            send(c, statusFrame(seq, id, STATUS_NOT_FOUND, true));
            return;
        }
        if (!obj->hasStatus || std::strcmp(method, "status") != 0) {
            trace(SIM_EV_CALL_REFUSED, name + ": no such method, status 3 sent");
            send(c, statusFrame(seq, id, STATUS_METHOD_NOT_FOUND, true));
            return;
        }
        // a call without its request table is refused, as by a service on
        // the router's library
        if (req == nullptr) {
            trace(SIM_EV_CALL_REFUSED, name + ": refused without a request table, status 2 sent");
            send(c, statusFrame(seq, id, STATUS_INVALID_ARGUMENT, true));
            return;
        }
        // Delays add up from the moment the call arrived. Delay 100, reply, delay 50, status gives
        // a reply at 100 ms and the status at 150 ms.
        int64_t at = monotonicMs();
        for (const sim::Action &a : obj->status) {
            if (a.kind == sim::Action::DELAY) {
                at += a.ms;
                continue;
            }
            // Steps queued before this one are still sent; those after it are ignored. The stored
            // time is when the silence begins, delays included, so it may lie in the future.
            if (a.kind == sim::Action::SILENT) {
                trace(SIM_EV_SILENCE, name + ": from here on, silence: no answer will come");
                c.unansweredSince = at;
                return;
            }
            timers.emplace(at, step(a, serial, seq, id, name + ": "));
        }
    }

    // One step of a call's answer, to be sent when its time comes.
    Timed step(const sim::Action &a, uint64_t serial, uint16_t seq, uint32_t id, const std::string &name) {
        // Only a plain REPLY is marked as one the probe's library takes; runTimers traces the
        // other kinds as merely sent.
        Timed t{serial, {}, false, a.kind == sim::Action::REPLY, name};
        switch (a.kind) {
        case sim::Action::REPLY:
        case sim::Action::REPLY_OTHER_SEQ:
        case sim::Action::REPLY_NO_DATA: {
            // The cast wraps the number, so request 65535 gets an answer numbered 0.
            uint16_t s = a.kind == sim::Action::REPLY_OTHER_SEQ ? static_cast<uint16_t>(seq + 1) : seq;
            Buf b;
            size_t f = frameStart(b, MSG_DATA, s, id);
            putAttrU32(b, ATTR_OBJID, id);
            if (a.kind != sim::Action::REPLY_NO_DATA)
                putAttr(b, ATTR_DATA, a.bytes.data(), a.bytes.size());
            frameEnd(b, f);
            t.bytes = take(b);
            t.what += a.kind == sim::Action::REPLY_NO_DATA ? "a reply without its fields sent"
                      : a.kind == sim::Action::REPLY_OTHER_SEQ
                          ? "a reply for another request number sent (" + protoText(a.bytes) + ")"
                          : "reply sent (" + protoText(a.bytes) + ")";
            break;
        }
        case sim::Action::STATUS:
            t.bytes = statusFrame(seq, id, a.code, true);
            t.what += "final status " + std::to_string(a.code) + " sent";
            break;
        case sim::Action::HANGUP:
            t.hangup = true;
            t.what += "the daemon hangs up";
            break;
        case sim::Action::TRUNCATED:
        case sim::Action::OVERSIZE: {
            // built on a scratch connection, sent as timed bytes
            Conn scratch;
            // fault queues the frame in the scratch connection's tx and never touches its
            // descriptor. The closing flag it sets there is lost with the scratch, so t.hangup
            // carries it over for the cut frame.
            fault(scratch, a.kind, seq, id);
            t.bytes = scratch.tx;
            t.hangup = a.kind == sim::Action::TRUNCATED;
            t.what += kindText(a.kind) + " sent";
            break;
        }
        // DELAY and SILENT are dealt with in invoke and do not get here. Any other kind yields an
        // entry with no bytes and no hang-up.
        default:
            break;
        }
        return t;
    }

    // Handles every complete frame in the connection's input.
    void receive(uint64_t serial, Conn &c) {
        uint8_t buf[4096];
        // Drains the socket before any frame is parsed. An empty socket or a read error leaves the
        // loop and goes on to the frames collected so far.
        for (;;) {
            ssize_t n = read(c.fd, buf, sizeof buf);
            if (n > 0) {
                c.rx.insert(c.rx.end(), buf, buf + n);
                // Frames are handled only after the drain, so a client that never stops writing
                // would hold the loop here and fill memory. The cap leaves room for the largest
                // frame plus 64 bytes.
                if (c.rx.size() > kMaxMsgLen + 64) {
                    hangup(c);
                    return;
                }
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n == 0) {
                std::string after;
                if (c.unansweredSince >= 0)
                    after = ", " + std::to_string(monotonicMs() - c.unansweredSince) +
                            " ms after its call went unanswered (the client's time-out)";
                trace(SIM_EV_CLOSED, "connection " + std::to_string(serial) + " closed by the client" + after);
                c.closeWhenFlushed = true;
                c.silenced = true;
                // Nobody is left to read the output, and an empty queue lets loop close the
                // descriptor in this same round.
                c.tx.clear();
                // a cut frame at the end: bytes that never became a frame
                if (!c.rx.empty()) {
                    logStray(c.rx.size(), serial);
                    c.rx.clear();
                }
            }
            break;
        }
        while (!c.rx.empty()) {
            size_t total = 0;
            FrameCheck chk = checkFrameStart(c.rx.data(), c.rx.size(), &total);
            // An incomplete frame stays in rx and is tried again when more bytes arrive.
            if (chk == FRAME_NEED_MORE || (chk == FRAME_OK && c.rx.size() < total))
                return;
            Message m;
            // Once a frame is bad there is no telling where the next begins, so all buffered input
            // is dropped and the client is cut off. total is not used when the start itself was
            // invalid.
            if (chk == FRAME_INVALID || !decodeFrame(c.rx.data(), total, &m)) {
                logStray(c.rx.size(), serial);
                c.rx.clear();
                hangup(c);
                return;
            }
            // Frames from a silenced connection are still consumed below, so its input does not
            // pile up.
            if (!c.silenced) {
                if (m.hdr.type == MSG_LOOKUP)
                    lookup(serial, c, m);
                else if (m.hdr.type == MSG_INVOKE)
                    invoke(serial, c, m);
                else if (m.hdr.type == MSG_PING)
                    send(c, statusFrame(m.hdr.seq, m.hdr.peer, STATUS_OK, false));
                else
                    send(c, statusFrame(m.hdr.seq, m.hdr.peer, STATUS_INVALID_COMMAND, false));
            }
            // Erased only after the handler returns, because m holds pointers to attributes, not
            // copies. Further frames in rx then move to the front and are handled in order.
            c.rx.erase(c.rx.begin(), c.rx.begin() + static_cast<long>(total));
        }
    }

    void flush(Conn &c) {
        while (!c.tx.empty()) {
            ssize_t n = ::send(c.fd, c.tx.data(), c.tx.size(), MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                // A full socket keeps the rest in tx, and loop asks for POLLOUT. Any other error
                // means the queue cannot be delivered, so it is dropped to let the connection
                // close.
                if (errno != EAGAIN)
                    c.tx.clear(), c.closeWhenFlushed = true;
                return;
            }
            // A short write removes just the part that was sent.
            c.tx.erase(c.tx.begin(), c.tx.begin() + n);
        }
    }

    void runTimers() {
        int64_t now = monotonicMs();
        while (!timers.empty() && timers.begin()->first <= now) {
            Timed t = std::move(timers.begin()->second);
            timers.erase(timers.begin());
            // The client has left and its connection was erased, so the entry is dropped without a
            // trace line.
            auto it = conns.find(t.connSerial);
            if (it == conns.end())
                continue;
            // Read before send and hangup below: a silenced connection drops the bytes, and the
            // trace must say that they were not sent.
            bool open = !it->second->silenced;
            trace(t.reply && open ? SIM_EV_REPLY : SIM_EV_SENT,
                  t.what + (open ? "" : " (not: the connection is closed)"));
            send(*it->second, t.bytes);
            if (t.hangup)
                hangup(*it->second);
        }
    }

    int loop() {
        sigset_t blocked, orig;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGTERM);
        sigaddset(&blocked, SIGINT);
        // Both signals stay blocked except inside ppoll, which swaps the old mask in atomically.
        // Otherwise a signal arriving between the test of stopRequested and the wait would go
        // unnoticed until the next event.
        sigprocmask(SIG_BLOCK, &blocked, &orig);
        while (!stopRequested) {
            runTimers();
            std::vector<pollfd> fds;
            std::vector<uint64_t> serials;
            // Slot 0 is the listening socket; serials runs parallel to fds, so both must be filled
            // together.
            fds.push_back({listenFd, POLLIN, 0});
            serials.push_back(0);
            for (auto &kv : conns) {
                Conn &c = *kv.second;
                short ev = POLLIN;
                // Asked for only when output waits: an idle socket is nearly always writable and
                // would make ppoll return at once, over and over.
                if (!c.tx.empty())
                    ev |= POLLOUT;
                fds.push_back({c.fd, ev, 0});
                serials.push_back(kv.first);
            }
            timespec ts{};
            timespec *tsp = nullptr;
            if (!timers.empty()) {
                int64_t wait = timers.begin()->first - monotonicMs();
                // A timer may fall due after runTimers has looked. ppoll rejects a negative time,
                // and that error would end the daemon.
                if (wait < 0)
                    wait = 0;
                // 1250 ms becomes 1 s and 250000000 ns. With no timers, tsp stays null and the
                // wait has no limit.
                ts.tv_sec = wait / 1000;
                ts.tv_nsec = (wait % 1000) * 1000000;
                tsp = &ts;
            }
            int r = ppoll(fds.data(), fds.size(), tsp, &orig);
            if (r < 0) {
                if (errno == EINTR)
                    continue;
                std::perror("wanprobe-ubusd: poll");
                return 1;
            }
            if (fds[0].revents & POLLIN)
                accept();
            for (size_t i = 1; i < fds.size(); i++) {
                auto it = conns.find(serials[i]);
                if (it == conns.end())
                    continue;
                Conn &c = *it->second;
                if (fds[i].revents & (POLLIN | POLLHUP | POLLERR))
                    receive(serials[i], c);
            }
            // Within loop, connections are erased only here, so references used earlier in the
            // round stay valid. Every connection is flushed, not just those polled as writable, so
            // fresh answers leave without another wait.
            for (auto it = conns.begin(); it != conns.end();) {
                Conn &c = *it->second;
                flush(c);
                if (c.closeWhenFlushed && c.tx.empty()) {
                    close(c.fd);
                    it = conns.erase(it);
                } else {
                    ++it;
                }
            }
        }
        return 0;
    }
};

const char kUsage[] =
    "usage: wanprobe-ubusd --socket PATH --scenario FILE [--log FILE] [--trace FILE] [--ready-fd N]\n";

int usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

// Returns 2 for bad arguments or a bad scenario, 1 when a file or socket fails, and otherwise 0 or
// what loop returns.
int serve(int argc, char **argv) {
    std::string socketPath, scenarioPath, logPath, tracePath;
    int readyFd = -1;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a != "--socket" && a != "--scenario" && a != "--log" && a != "--trace" && a != "--ready-fd") {
            std::fprintf(stderr, "wanprobe-ubusd: unknown option '%s'\n", sim::printable(a).c_str());
            return 2;
        }
        if (i + 1 >= argc)
            return usage();
        if (a == "--socket")
            socketPath = argv[++i];
        else if (a == "--scenario")
            scenarioPath = argv[++i];
        else if (a == "--log")
            logPath = argv[++i];
        else if (a == "--trace")
            tracePath = argv[++i];
        else
            readyFd = std::atoi(argv[++i]);
    }
    if (socketPath.empty() || scenarioPath.empty())
        return usage();

    Daemon d;
    std::string err;
    if (!sim::loadScenario(scenarioPath, d.sc, err)) {
        std::fprintf(stderr, "wanprobe-ubusd: %s\n", sim::printable(err).c_str());
        return 2;
    }
    if (d.sc.busMissing)
        return 0; // a router without a bus daemon: nothing listens
    if (!logPath.empty() && (d.log = std::fopen(logPath.c_str(), "a")) == nullptr) {
        std::perror(logPath.c_str());
        return 1;
    }
    if (!tracePath.empty() && (d.traceFile = std::fopen(tracePath.c_str(), "a")) == nullptr) {
        std::perror(tracePath.c_str());
        return 1;
    }
    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction sa {};
    sa.sa_handler = onStop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The test is >= to keep room for the terminating NUL, which the zeroed addr supplies since
    // memcpy leaves it out.
    if (socketPath.size() >= sizeof addr.sun_path) {
        std::fprintf(stderr, "wanprobe-ubusd: socket path too long\n");
        return 1;
    }
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size());
    d.listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // A socket file left by an earlier run would make bind fail with "address in use".
    unlink(socketPath.c_str());
    if (d.listenFd < 0 || bind(d.listenFd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0 ||
        listen(d.listenFd, 16) < 0) {
        std::perror("wanprobe-ubusd: listen");
        if (d.listenFd >= 0)
            close(d.listenFd);
        return 1;
    }
    // Sent only after listen has succeeded: whoever waits for the byte can connect at once, and
    // the kernel queues the client until loop accepts it.
    if (readyFd >= 0) {
        (void)!write(readyFd, "R", 1);
        close(readyFd);
    }
    int rc = d.loop();
    for (auto &kv : d.conns)
        close(kv.second->fd);
    close(d.listenFd);
    unlink(socketPath.c_str());
    return rc;
}

} // namespace

int main(int argc, char **argv) {
    // An exception, such as failed allocation, ends with a message and exit code 1 instead of an
    // abort.
    try {
        return serve(argc, argv);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "wanprobe-ubusd: stopped: %s\n", e.what());
        return 1;
    }
}
