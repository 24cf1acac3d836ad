// SPDX-License-Identifier: ISC
#include "decision.h"

#include <cstdio>
#include <cstdlib>

#include "events.h"
#include "json_blobmsg.h"

namespace sim {

namespace {

const char kInternet[] = WANPROBE_OBJECT_INTERNET, kWan[] = WANPROBE_OBJECT_WAN;

const Object *objectAt(const Scenario &sc, const std::string &path) {
    for (const Object &o : sc.objects)
        if (o.path == path)
            return &o;
    return nullptr;
}

// The object an event's data names by its index in the scenario.
const Object *objectOf(const Scenario &sc, const std::string &index) {
    char *end = nullptr;
    unsigned long i = std::strtoul(index.c_str(), &end, 10);
    if (index.empty() || *end != '\0' || i >= sc.objects.size())
        return nullptr;
    return &sc.objects[i];
}

// How a status call goes by the probe's rules: the protocol it keeps after
// each reply it takes, and how the call ends, as the router's ubus command
// tells it (exit status 256 - the final status), "" when it ends well.
struct CallRules {
    std::vector<std::string> protos;
    std::string how;
};

std::string endingOf(int code) {
    int rc = (256 - code) & 0xff;
    if (rc == 0)
        return "";
    if (rc == 249)
        return "; the call timed out";
    if (rc == 253)
        return "; the object has no status method";
    return "; the call failed (ubus exit status " + std::to_string(rc) + ")";
}

CallRules rulesOf(const Object &o) {
    CallRules c;
    if (!o.hasStatus) {
        c.how = "; the object has no status method";
        return c;
    }
    int at = 0, code = 0;
    std::string proto;
    for (const Action &a : o.status) {
        if (a.kind == Action::DELAY)
            at += a.ms;
        if (at >= kStatusTimeoutMs || a.kind == Action::SILENT || a.kind == Action::OVERSIZE) {
            c.how = "; the call timed out";
            return c;
        }
        if (a.kind == Action::REPLY) {
            if (!protoOf(a.bytes, proto))
                proto.clear();
            c.protos.push_back(proto);
        }
        if (a.kind == Action::HANGUP || a.kind == Action::TRUNCATED)
            code = 10; // the connection failed
        if (a.kind == Action::STATUS)
            code = a.code;
    }
    c.how = endingOf(code);
    return c;
}

// The lines of the call the events show, with the protocol the probe took;
// none when the daemon may have dropped replies, as then they cannot tell.
void callLines(const Scenario &sc, const Trace &t, const Event &call, const std::string &asked, const std::string &why,
               std::vector<std::string> &lines, std::string &proto, bool &unsure) {
    const Object *o = objectOf(sc, call.data);
    if (o == nullptr) {
        lines.push_back("object asked: an object the bus does not have (the call named no object of it)");
        return;
    }
    lines.push_back(
        "object asked: " + o->path +
        (o->path == asked ? ", since " + why : ", though the probe's rules ask " + asked + " (" + why + ")"));
    std::string dropped = unreproducible(sc, o, t.sum(SIM_EV_DROPPED));
    if (!dropped.empty()) {
        lines.push_back("protocol: not known: " + dropped);
        unsure = true;
        return;
    }
    CallRules c = rulesOf(*o);
    // the replies the daemon sent, of those the probe's library takes
    size_t n = std::min(c.protos.size(), t.count(SIM_EV_REPLY));
    if (n == 0) {
        lines.push_back("protocol: none, no reply came" + c.how);
        return;
    }
    proto = c.protos[n - 1];
    lines.push_back("protocol: '" + proto + "', from the last of " + std::to_string(n) +
                    (n == 1 ? " reply" : " replies") + c.how);
}

// The object asked and the protocol, as far as the events show them.
void busLines(const Scenario &sc, const WanType &wt, const Trace &t, std::vector<std::string> &lines,
              std::string &proto, bool &unsure) {
    // the probe compares at most 31 bytes, exactly
    std::string type = wt.text.substr(0, 31);
    bool wanOnly = type == WANPROBE_TYPE_PPTP || type == WANPROBE_TYPE_L2TP;
    std::string asked = wanOnly ? kWan : kInternet;
    std::string why = wanOnly ? "the WAN type is " + type : "the WAN type is not pptp or l2tp";
    if (!wanOnly && objectAt(sc, kInternet) == nullptr) {
        asked = kWan;
        why += " and network.interface.internet is not on the bus";
    }
    if (const Event *call = t.last({SIM_EV_CALL}))
        callLines(sc, t, *call, asked, why, lines, proto, unsure);
    else if (t.has(SIM_EV_LOOKUP_FAULT))
        lines.push_back("object asked: not reached, a lookup was not answered as a lookup is");
    else if (!t.has(SIM_EV_FOUND) && !t.has(SIM_EV_NOT_FOUND))
        lines.push_back("object asked: not reached, the probe looked nothing up on the bus");
    else if (objectAt(sc, asked) == nullptr)
        lines.push_back("object asked: none: " + asked + " is not on the bus (" + why + ")");
    else
        lines.push_back("object asked: not reached, the probe found " + asked + " and did not call it");
}

// How the router's processor numbered an error the capture recorded by its
// name, where this one numbers it otherwise.
std::string routerNumbering(const Scenario &sc, const std::string &ifname, const std::string &data) {
    for (auto &row : sc.driver)
        if (row.name == ifname && !row.errorName.empty() && row.errorName == errorName(data) &&
            data.substr(data.find('/') + 1) != std::to_string(row.error))
            return ", which the router's processor numbers " + std::to_string(row.error);
    return "";
}

// A status word in words: lost on its way back, or the bit tested set or
// clear (both bits, where the protocol is not known: bit -1).
std::string wordWords(unsigned long word, bool lost, int bit) {
    char shown[16];
    std::snprintf(shown, sizeof shown, "0x%08lx", word);
    auto state = [word](int b) {
        return std::string("bit ") + std::to_string(b) + ((word >> b) & 1 ? " set" : " clear");
    };
    if (lost)
        return std::string(shown) + ", which the kernel loses on its way back (a 32-bit program on a 64-bit kernel " +
               "before " + std::to_string(WANPROBE_COMPAT_FIXED_MAJOR) + "." +
               std::to_string(WANPROBE_COMPAT_FIXED_MINOR) + ")";
    if (bit < 0)
        return std::string(shown) + ": " + state(WANPROBE_BIT_DSLITE) + ", " + state(WANPROBE_BIT_OTHER);
    return std::string(shown) + ": " + state(bit);
}

// The bit tested and the driver's answer, from the request it was asked;
// and the answer they give.
void driverLines(const Scenario &sc, const Trace &t, const std::string &proto, const std::string &ifname, Decision &d) {
    std::vector<std::string> &lines = d.lines;
    const Event *e = t.last({SIM_EV_WORD, SIM_EV_DRIVER_REFUSED, SIM_EV_KERNEL_REFUSED, SIM_EV_KERNEL_ANSWERED});
    if (e == nullptr) {
        lines.push_back("driver: the driver was not asked");
        d.answer = "error";
        d.because = lines.size() - 1;
        return;
    }
    // the probe keeps 13 bytes of the protocol, and looks at 6
    const std::string dslite = WANPROBE_PROTO_DSLITE;
    int bit = proto.compare(0, dslite.size(), dslite) == 0 ? WANPROBE_BIT_DSLITE : WANPROBE_BIT_OTHER;
    if (!d.unsure)
        lines.push_back("bit tested: " + std::to_string(bit) + " (the protocol " +
                        (bit == WANPROBE_BIT_DSLITE ? "begins" : "does not begin") + " with " + dslite + ")");
    if (e->kind == SIM_EV_WORD) {
        unsigned long word = std::strtoul(e->data.c_str(), nullptr, 16);
        bool lost = e->data.find("/lost") != std::string::npos;
        lines.push_back("driver: " + ifname + " gives the word " + wordWords(word, lost, d.unsure ? -1 : bit));
        d.answer = lost ? "error" : (word >> bit) & 1 ? "true" : "false";
    } else if (e->kind == SIM_EV_DRIVER_REFUSED) {
        lines.push_back("driver: " + ifname + " fails the request with " + errorWords(e->data) +
                        routerNumbering(sc, ifname, e->data));
        d.answer = "error";
    } else if (e->kind == SIM_EV_KERNEL_REFUSED) {
        lines.push_back("driver: the simulated driver has no interface " + ifname + "; the kernel refused it with " +
                        errorWords(e->data));
        d.answer = "error";
    } else {
        // a real driver's word, which the events do not carry
        lines.push_back("driver: the simulated driver has no interface " + ifname + "; the kernel answered it");
    }
    d.because = lines.size() - 1;
}

// the bytes a status call's replies put in the daemon's queue: each reply's
// fields and its message's header and attributes
size_t repliesBytes(const Object &o) {
    size_t n = 0;
    for (const Action &a : o.status)
        if (a.kind == Action::REPLY)
            n += a.bytes.size() + 64;
    return n;
}

} // namespace

std::string unreproducible(const Scenario &sc, const Object *asked, size_t missed) {
    if (busOf(sc) == Bus::SCRIPTED || busOf(sc) == Bus::NONE)
        return "";
    std::string why;
    if (missed > 0)
        why = "the router's daemon dropped " + std::to_string(missed) + (missed == 1 ? " copy" : " copies") +
              " of messages for its monitor, over the 1 MiB a client's queue holds there, so the replies the "
              "probe received are not all shown";
    for (const Object &o : sc.objects) {
        size_t bytes = repliesBytes(o);
        if ((asked == nullptr || &o == asked) && bytes > kDaemonQueueBytes) {
            why += (why.empty() ? "" : "; ") + std::string("the replies of ") + o.path + " are " +
                   std::to_string(bytes) + " bytes together, more than the 1 MiB the router's daemon " +
                   "queues to a client, so it may drop some";
            break;
        }
    }
    return why.empty() ? "" : why + "; the answer can then vary from run to run, as on a router";
}

std::string errorName(const std::string &data) {
    return data.substr(0, data.find('/'));
}

std::string errorWords(const std::string &data) {
    size_t slash = data.find('/');
    std::string name = data.substr(0, slash), number = slash == std::string::npos ? data : data.substr(slash + 1);
    return name == "?" || slash == std::string::npos ? "error code " + number : name + " (error " + number + ")";
}

Decision decide(const Scenario &sc, const WanType &wt, const Trace &t, const std::string &ifname) {
    Decision d;
    std::string proto;
    // the probe reads the configuration once it is connected
    bool connected = t.has(SIM_EV_GREETING) && !t.has(SIM_EV_AFTER_GREETING) && sc.helloVersion == 0;
    if (!connected)
        d.lines.push_back("WAN type: not reached, the probe did not connect to the bus");
    else if (wt.state == WanType::UNREADABLE)
        d.lines.push_back("WAN type: the configuration cannot be read: " + wt.text);
    else {
        d.lines.push_back("WAN type: '" + wt.text + "'" +
                          (wt.state == WanType::NONE ? " (no such option or section)" : ""));
        busLines(sc, wt, t, d.lines, proto, d.unsure);
    }
    driverLines(sc, t, proto, ifname, d);
    if (d.unsure)
        d.answer.clear();
    return d;
}

} // namespace sim
