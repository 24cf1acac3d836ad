// SPDX-License-Identifier: ISC
// What the router's bus daemon reports through its monitor, turned into
// the trace's events for the probe's connections: greetings, lookups and
// what they found, calls, the replies passed on and the final statuses.
// The daemon reports each message it receives and sends, never a
// connection that ends.
#include <cstring>
#include <ctime>
#include <endian.h>
#include <unistd.h>

#include "events.h"
#include "json_blobmsg.h"
#include "objectd.h"
#include "printable.h"
#include "trace.h"
#include "wire.h"

namespace objectd {

namespace {

// the path the server looks up once it is ready: where the probe's side
// begins in the monitor's stream
const char kMarker[] = "wanprobe.sim.ready";

const blob_attr_info kMonitorPolicy[UBUS_MONITOR_MAX] = {
    {BLOB_ATTR_INT32, 0, 0, nullptr}, // client
    {BLOB_ATTR_INT32, 0, 0, nullptr}, // peer
    {BLOB_ATTR_INT8, 0, 0, nullptr},  // send
    {BLOB_ATTR_INT32, 0, 0, nullptr}, // seq
    {BLOB_ATTR_INT32, 0, 0, nullptr}, // type
    {BLOB_ATTR_UNSPEC, 0, 0, nullptr},
};

blob_attr_info policyOf(int attr) {
    switch (attr) {
    case UBUS_ATTR_OBJPATH:
    case UBUS_ATTR_METHOD:
        return {BLOB_ATTR_STRING, 0, 0, nullptr};
    case UBUS_ATTR_OBJID:
    case UBUS_ATTR_STATUS:
    case UBUS_ATTR_OBJTYPE:
        return {BLOB_ATTR_INT32, 0, 0, nullptr};
    default:
        return {BLOB_ATTR_UNSPEC, 0, 0, nullptr};
    }
}

// a message's attributes by their types, made once
struct Policy {
    blob_attr_info info[UBUS_ATTR_MAX];
    Policy() {
        for (int i = 0; i < UBUS_ATTR_MAX; i++)
            info[i] = policyOf(i);
    }
};

std::string replyWords(const blob_attr *data) {
    const uint8_t *p = static_cast<const uint8_t *>(blob_data(data));
    return sim::protoWords(std::vector<uint8_t>(p, p + blob_len(data)));
}

// whether an object's signature, as a lookup's answer carries it, has the
// status method
bool hasStatus(const blob_attr *sig) {
    if (sig == nullptr)
        return false;
    const blob_attr *cur;
    size_t rem;
    blobmsg_for_each_attr(cur, sig, rem) if (std::strcmp(blobmsg_name(cur), "status") == 0) return true;
    return false;
}

} // namespace

void Server::logLine(const char *what) {
    sim::writeLogLine(log, what);
}

void Server::trace(const char *kind, const std::string &what, const std::string &data) {
    sim::writeBusEvent(traceFile, kind, data, what);
}

void Server::markReady() {
    uint32_t id = 0;
    // not found, as no object has that name; the monitor sees it pass
    ubus_lookup_id(objects, kMarker, &id);
}

// At the end, what the monitor still holds: the daemon reported it before
// a second marker, which it reports in turn. At most a second, which a
// timer ends: before 2020 the library's run with a time-out ends only one
// wait, not the run.
void Server::drain() {
    static uloop_timeout limit;
    limit.cb = [](uloop_timeout *) { uloop_end(); };
    uloop_cancelled = false;
    draining_ = true;
    markReady();
    uloop_timeout_set(&limit, 1000);
    uloop_run();
    uloop_timeout_cancel(&limit);
}

// The probe's connection of that id; none for the router's side, or for
// one whose greeting came before the monitor started.
Client *Server::clientOf(uint32_t id, bool greeted) {
    if (!probeSide_) {
        routerSide_.insert(id);
        return nullptr;
    }
    if (routerSide_.count(id) != 0)
        return nullptr;
    auto it = probe_.find(id);
    if (it != probe_.end())
        return &it->second;
    if (!greeted)
        return nullptr;
    Client &c = probe_[id];
    c.id = id;
    c.serial = nextSerial_++;
    return &c;
}

std::string Server::objectName(uint32_t id, std::string &index) const {
    index = "-";
    for (size_t i = 0; i < known.size(); i++)
        if (known[i].id == id) {
            index = std::to_string(i);
            return known[i].path;
        }
    return "id " + sim::hex32(id);
}

// The daemon numbers each copy for its monitor, also one it drops when the
// monitor's queue would pass its 1 MiB: a gap in the numbers is copies
// dropped, and what the probe was sent past that bound goes likewise.
void Server::countDropped(uint32_t copy) {
    uint32_t gap = monitorSeq_ != 0 && copy > monitorSeq_ + 1 ? copy - monitorSeq_ - 1 : 0;
    monitorSeq_ = copy;
    if (gap == 0 || !probeSide_)
        return;
    logLine(("dropped " + std::to_string(gap)).c_str());
    trace(SIM_EV_DROPPED,
          "the router's daemon dropped " + std::to_string(gap) + (gap == 1 ? " copy" : " copies") +
              " of messages for its monitor (a client's queue there holds at most 1 MiB)",
          std::to_string(gap));
}

void Server::monitored(uint32_t copy, const blob_attr *msg) {
    countDropped(copy);
    blob_attr *tb[UBUS_MONITOR_MAX] = {};
    blob_parse(const_cast<blob_attr *>(msg), tb, kMonitorPolicy, UBUS_MONITOR_MAX);
    if (tb[UBUS_MONITOR_CLIENT] == nullptr || tb[UBUS_MONITOR_TYPE] == nullptr || tb[UBUS_MONITOR_SEQ] == nullptr ||
        tb[UBUS_MONITOR_SEND] == nullptr || tb[UBUS_MONITOR_DATA] == nullptr)
        return;
    static const Policy policy;
    blob_attr *attr[UBUS_ATTR_MAX] = {};
#ifdef WANPROBE_HAVE_BLOB_PARSE_UNTRUSTED
    blob_parse_untrusted(tb[UBUS_MONITOR_DATA], blob_raw_len(tb[UBUS_MONITOR_DATA]), attr, policy.info, UBUS_ATTR_MAX);
#else
    // the daemon checked the message it copies
    blob_parse(tb[UBUS_MONITOR_DATA], attr, policy.info, UBUS_ATTR_MAX);
#endif
    uint32_t client = blob_get_u32(tb[UBUS_MONITOR_CLIENT]), type = blob_get_u32(tb[UBUS_MONITOR_TYPE]),
             seq = blob_get_u32(tb[UBUS_MONITOR_SEQ]);
    bool send = blob_get_u8(tb[UBUS_MONITOR_SEND]) != 0;
    // libubus keeps its own id as the greeting's bytes came, big-endian
    uint32_t own = be32toh(objects->local_id);
    if (!send && client == own && type == UBUS_MSG_LOOKUP && attr[UBUS_ATTR_OBJPATH] &&
        std::strcmp(blob_get_string(attr[UBUS_ATTR_OBJPATH]), kMarker) == 0) {
        routerSide_.insert(client);
        // the second marker: everything before it has been seen
        if (draining_)
            uloop_end();
        probeSide_ = true;
        if (readyFd >= 0) {
            (void)!write(readyFd, "P", 1);
            close(readyFd);
            readyFd = -1;
        }
        return;
    }
    Client *c = clientOf(client, send && type == UBUS_MSG_HELLO);
    if (c == nullptr)
        return;
    if (send)
        sent(*c, type, seq, attr);
    else
        received(*c, type, seq, attr);
}

void Server::received(Client &c, uint32_t type, uint32_t seq, blob_attr **attr) {
    std::string name = "connection " + std::to_string(c.serial);
    if (type == UBUS_MSG_LOOKUP) {
        std::string want = attr[UBUS_ATTR_OBJPATH] ? blob_get_string(attr[UBUS_ATTR_OBJPATH]) : "";
        c.lookups[seq] = name + ": lookup of " + (want.empty() ? "every object" : want);
    } else if (type == UBUS_MSG_INVOKE) {
        std::string index;
        std::string object =
            attr[UBUS_ATTR_OBJID] ? objectName(blob_get_u32(attr[UBUS_ATTR_OBJID]), index) : "no object";
        std::string method = attr[UBUS_ATTR_METHOD] ? blob_get_string(attr[UBUS_ATTR_METHOD]) : "";
        c.calls[seq] = name + ": call";
        trace(SIM_EV_CALL,
              name + ": call of " + object + ", method \"" + method + "\", request " +
                  sim::requestWords(attr[UBUS_ATTR_DATA]),
              index);
    }
}

void Server::sent(Client &c, uint32_t type, uint32_t seq, blob_attr **attr) {
    if (type == UBUS_MSG_HELLO) {
        logLine("connect");
        trace(SIM_EV_GREETING, "connection " + std::to_string(c.serial) + " accepted; greeting sent (client id " +
                                   sim::hex32(c.id) + ")");
        return;
    }
    auto lookup = c.lookups.find(seq);
    if (lookup != c.lookups.end()) {
        if (type == UBUS_MSG_DATA && attr[UBUS_ATTR_OBJPATH] && attr[UBUS_ATTR_OBJID]) {
            trace(SIM_EV_FOUND, lookup->second + ": found " + blob_get_string(attr[UBUS_ATTR_OBJPATH]) + " (id " +
                                    sim::hex32(blob_get_u32(attr[UBUS_ATTR_OBJID])) +
                                    (hasStatus(attr[UBUS_ATTR_SIGNATURE]) ? "" : ", no status method") + ")");
        } else if (type == UBUS_MSG_STATUS) {
            int code = attr[UBUS_ATTR_STATUS] ? static_cast<int>(blob_get_u32(attr[UBUS_ATTR_STATUS])) : -1;
            if (code != UBUS_STATUS_OK)
                trace(SIM_EV_NOT_FOUND, lookup->second + ": not found (status " + std::to_string(code) + ")");
            c.lookups.erase(lookup);
        }
        return;
    }
    auto call = c.calls.find(seq);
    if (call == c.calls.end())
        return;
    if (type == UBUS_MSG_DATA && attr[UBUS_ATTR_DATA]) {
        trace(SIM_EV_REPLY, call->second + ": reply sent (" + replyWords(attr[UBUS_ATTR_DATA]) + ")");
    } else if (type == UBUS_MSG_STATUS) {
        int code = attr[UBUS_ATTR_STATUS] ? static_cast<int>(blob_get_u32(attr[UBUS_ATTR_STATUS])) : -1;
        trace(SIM_EV_SENT, call->second + ": final status " + std::to_string(code) + " sent");
        c.calls.erase(call);
    }
}

} // namespace objectd
