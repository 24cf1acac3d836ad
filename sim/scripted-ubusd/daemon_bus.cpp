// SPDX-License-Identifier: ISC
// The bus's answers: the greeting, lookups, calls and each step of a call's
// scripted answer, with the scenario's faults.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "daemon.h"
#include "events.h"
#include "json_blobmsg.h"
#include "trace.h"

namespace ubusd {

namespace {

// Turns a client's message into queued bytes or timed steps, as the scenario says. accept() greets
// a connection and may fault it at once; lookup() answers on the spot with a DATA frame for each
// match and a closing status; invoke() refuses a bad call directly and otherwise spreads the
// scripted answer over timers, with finished frames from step(). fault() builds the broken frames
// for all three paths. send() drops bytes for a silenced connection, so a frame has to be queued
// before the flag is set.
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

} // namespace

// Faults that end a connection: hang-up, a cut frame, a huge frame.
void Daemon::fault(Conn &c, sim::Action::Kind kind, uint16_t seq, uint32_t peer) {
    if (kind == sim::Action::TRUNCATED) {
        Frame f(UBUS_MSG_DATA, seq, peer);
        blob_put_int32(f.buf(), UBUS_ATTR_OBJID, peer);
        std::vector<uint8_t> bytes = f.bytes();
        // The attribute put above takes eight bytes, a 4-byte header and the 4-byte id, so cutting
        // six leaves the message header whole and its length six too high.
        bytes.resize(bytes.size() - 6); // promised more than it sends
        send(c, bytes);
        hangup(c);
    } else if (kind == sim::Action::OVERSIZE) {
        std::vector<uint8_t> bytes = Frame(UBUS_MSG_DATA, seq, peer).bytes();
        // Only the length behind the message header changes: the client reads a well-formed header
        // and a size past the limit, and no payload follows.
        putBe32(bytes.data() + kHeaderLen, kMaxMsgLen + 64); // claims 1 MiB and more
        send(c, bytes);
        c.silenced = true; // keeps the connection open: the client must not wait for it
    } else if (kind == sim::Action::SILENT) {
        c.silenced = true; // open and quiet: the client waits
    } else {
        hangup(c);
    }
}

// The peer does double duty: it goes into the header and, with withObj, again as the object id.
// Answers to calls carry both; lookups and pings pass false.
std::vector<uint8_t> Daemon::statusFrame(uint16_t seq, uint32_t peer, int code, bool withObj) {
    Frame f(UBUS_MSG_STATUS, seq, peer);
    blob_put_int32(f.buf(), UBUS_ATTR_STATUS, static_cast<uint32_t>(code));
    if (withObj)
        blob_put_int32(f.buf(), UBUS_ATTR_OBJID, peer);
    return f.bytes();
}

void Daemon::accept() {
    sockaddr_un peerAddr{};
    socklen_t peerLen = sizeof peerAddr;
    int fd = ::accept4(listenFd, reinterpret_cast<sockaddr *>(&peerAddr), &peerLen, SOCK_NONBLOCK | SOCK_CLOEXEC);
    // The listening socket does not block, so a client that left between the poll and this call
    // gives an error here instead of a wait.
    if (fd < 0)
        return;
    logLine("connect");
    // Connections that are hung up but not yet flushed still count, since they stay in conns until
    // closeFlushed() erases them.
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
        // Silenced but not closed: the client's bytes are still read, while send() queues nothing,
        // not even a broken frame from afterHello below.
        c->silenced = true;
    } else {
        trace(SIM_EV_GREETING, name + " accepted; greeting sent (version " + std::to_string(sc.helloVersion) +
                                   ", peer " + sim::hex32(c->peer) + ")");
        Frame f(UBUS_MSG_HELLO, 0, c->peer);
        f.setVersion(static_cast<uint8_t>(sc.helloVersion));
        send(*c, f.bytes());
    }
    // This works before c is in conns because fault() only queues bytes and sets flags; the
    // greeting is already in tx and goes out first. No request exists yet, hence number and peer
    // 0.
    for (const sim::Action &a : sc.afterHello) {
        trace(SIM_EV_AFTER_GREETING, name + ": after the greeting, " + kindText(a.kind));
        fault(*c, a.kind, 0, 0);
    }
    // The serial is the key, not the descriptor: the system reuses descriptor numbers after a
    // close, and a timer left by an old connection must not find a new one.
    conns[nextSerial++] = std::move(c);
}

void Daemon::lookup(uint64_t serial, Conn &c, const Message &m) {
    uint16_t seq = m.hdr.seq;
    std::string want = m.attr[UBUS_ATTR_OBJPATH] ? m.attr[UBUS_ATTR_OBJPATH]->data : "";
    std::string name = "connection " + std::to_string(serial) + ": lookup of " + (want.empty() ? "every object" : want);
    // Returns in its first pass, so just the first scripted fault is used, and neither objects nor
    // a status follow it.
    for (const sim::Action &a : sc.onLookup) {
        trace(SIM_EV_LOOKUP_FAULT, name + ": answered with " + kindText(a.kind));
        fault(c, a.kind, seq, 0);
        return;
    }
    bool any = false;
    for (const sim::Object &o : sc.objects) {
        // The empty test comes first because back() needs a non-empty string. A trailing *
        // compares the part before it: "net*" has size 4, so the first 3 characters of "network"
        // are held against "net". A lone * compares nothing and matches every object.
        bool match = want.empty() || o.path == want ||
                     (want.back() == '*' && o.path.compare(0, want.size() - 1, want, 0, want.size() - 1) == 0);
        if (!match)
            continue;
        any = true;
        trace(SIM_EV_FOUND, name + ": found " + o.path + " (id " + sim::hex32(o.id) +
                                (o.hasStatus ? "" : ", no status method") + ")");
        Frame f(UBUS_MSG_DATA, seq, 0);
        blob_put_string(f.buf(), UBUS_ATTR_OBJPATH, o.path.c_str());
        blob_put_int32(f.buf(), UBUS_ATTR_OBJID, o.id);
        blob_put_int32(f.buf(), UBUS_ATTR_OBJTYPE, o.type);
        // The signature attribute is there even without a status method, then with nothing inside;
        // otherwise it holds "status" as an empty table, a method with no listed arguments.
        void *sig = blob_nest_start(f.buf(), UBUS_ATTR_SIGNATURE);
        if (o.hasStatus)
            blobmsg_close_table(f.buf(), blobmsg_open_table(f.buf(), "status"));
        blob_nest_end(f.buf(), sig);
        send(c, f.bytes());
    }
    if (!any)
        trace(SIM_EV_NOT_FOUND, name + ": not found (status 4)");
    send(c, statusFrame(seq, 0, any ? UBUS_STATUS_OK : UBUS_STATUS_NOT_FOUND, false));
}

// The checks run from object to method to request table, so a call wrong in several ways gets the
// status of the first. An accepted call sends nothing from here: even steps due at once go through
// timers and runTimers().
void Daemon::invoke(uint64_t serial, Conn &c, const Message &m) {
    uint16_t seq = m.hdr.seq;
    uint32_t id = m.hdr.peer;
    const sim::Object *obj = nullptr;
    std::string index = "-";
    // There is no break on a match, so of two objects with one id the last answers. The index is
    // its place in the scenario and stays "-" for an unknown id.
    for (size_t i = 0; i < sc.objects.size(); i++)
        if (sc.objects[i].id == id)
            obj = &sc.objects[i], index = std::to_string(i);
    const char *method = m.attr[UBUS_ATTR_METHOD] ? m.attr[UBUS_ATTR_METHOD]->data : "";
    const blob_attr *req = m.attr[UBUS_ATTR_DATA];
    std::string name = "connection " + std::to_string(serial) + ": call";
    trace(SIM_EV_CALL,
          name + " of " + (obj ? obj->path : "id " + sim::hex32(id)) + ", method \"" + method + "\", request " +
              sim::requestWords(req),
          index);
    if (obj == nullptr) {
        trace(SIM_EV_CALL_REFUSED, name + ": no such object, status 4 sent");
        send(c, statusFrame(seq, id, UBUS_STATUS_NOT_FOUND, true));
        return;
    }
    if (!obj->hasStatus || std::strcmp(method, "status") != 0) {
        trace(SIM_EV_CALL_REFUSED, name + ": no such method, status 3 sent");
        send(c, statusFrame(seq, id, UBUS_STATUS_METHOD_NOT_FOUND, true));
        return;
    }
    // a call without its request table is refused, as by a service on
    // the router's library
    if (req == nullptr) {
        trace(SIM_EV_CALL_REFUSED, name + ": refused without a request table, status 2 sent");
        send(c, statusFrame(seq, id, UBUS_STATUS_INVALID_ARGUMENT, true));
        return;
    }
    int64_t at = monotonicMs();
    for (const sim::Action &a : obj->status) {
        if (a.kind == sim::Action::DELAY) {
            // Delays add up over the script: with DELAY 100, REPLY, DELAY 200, STATUS the reply is
            // due 100 ms after the call and the status after 300 ms.
            at += a.ms;
            continue;
        }
        if (a.kind == sim::Action::SILENT) {
            trace(SIM_EV_SILENCE, name + ": from here on, silence: no answer will come");
            // Steps queued before this one still go out, those behind it are never queued. The
            // time includes the delays so far, and closedByClient() measures the client's wait
            // from it.
            c.unansweredSince = at;
            return;
        }
        timers.emplace(at, step(a, serial, seq, id, name + ": "));
    }
}

// One step of a call's answer, to be sent when its time comes.
Timed Daemon::step(const sim::Action &a, uint64_t serial, uint16_t seq, uint32_t id, const std::string &name) {
    // The reply flag is set for a plain REPLY alone, so runTimers() traces the deliberately odd
    // replies as merely sent.
    Timed t{serial, {}, false, a.kind == sim::Action::REPLY, name};
    switch (a.kind) {
    case sim::Action::REPLY:
    case sim::Action::REPLY_OTHER_SEQ:
    case sim::Action::REPLY_NO_DATA: {
        // The cast wraps the number: 65535 is answered as 0.
        uint16_t s = a.kind == sim::Action::REPLY_OTHER_SEQ ? static_cast<uint16_t>(seq + 1) : seq;
        Frame f(UBUS_MSG_DATA, s, id);
        blob_put_int32(f.buf(), UBUS_ATTR_OBJID, id);
        if (a.kind != sim::Action::REPLY_NO_DATA)
            blob_put(f.buf(), UBUS_ATTR_DATA, a.bytes.data(), static_cast<unsigned>(a.bytes.size()));
        t.bytes = f.bytes();
        t.what += a.kind == sim::Action::REPLY_NO_DATA ? "a reply without its fields sent"
                  : a.kind == sim::Action::REPLY_OTHER_SEQ
                      ? "a reply for another request number sent (" + sim::protoWords(a.bytes) + ")"
                      : "reply sent (" + sim::protoWords(a.bytes) + ")";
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
        // fault() sets its flags on scratch too, so the live connection stays untouched until the
        // step is due, and the cut frame's hang-up has to be carried over in t.hangup.
        fault(scratch, a.kind, seq, id);
        t.bytes = scratch.tx;
        t.hangup = a.kind == sim::Action::TRUNCATED;
        t.what += kindText(a.kind) + " sent";
        break;
    }
    // DELAY and SILENT do not get here, as invoke() deals with them before it calls step().
    default:
        break;
    }
    return t;
}

} // namespace ubusd
