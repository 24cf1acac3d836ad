// SPDX-License-Identifier: ISC
#include "decision.h"

#include <cstdio>

#include "wire.h"

namespace sim {

namespace {

// Works out from a scenario and a WAN type what the probe should do, without running a bus. decide
// picks the object to ask, has howItEnds replay that object's scripted answer, and derives from
// the protocol which bit is tested. Its findings are gathered as lines of text for the reader.
// explainWord then needs the Decision, because it reports the driver's word at the bit chosen
// there.
const char kInternet[] = "network.interface.internet", kWan[] = "network.interface.wan";

// The result points into sc, so it lasts only as long as the scenario. A missing bus has no
// objects, whatever the scenario lists.
const Object *objectAt(const Scenario &sc, const std::string &path) {
    if (sc.busMissing)
        return nullptr;
    for (const Object &o : sc.objects)
        if (o.path == path)
            return &o;
    return nullptr;
}

// How the status call ends, as the router's ubus command tells it (exit
// status 256 - the final status): "" when it ends well.
std::string howItEnds(const Object &o, int *replies, std::string *proto) {
    *replies = 0;
    if (!o.hasStatus)
        return "; the object has no status method";
    int at = 0, code = 0;
    for (const Action &a : o.status) {
        if (a.kind == Action::DELAY)
            at += a.ms;
        // A step that falls at or after the limit is never seen by the caller, but replies counted
        // before it still stand.
        if (at >= kStatusTimeoutMs || a.kind == Action::SILENT || a.kind == Action::OVERSIZE)
            return "; the call timed out";
        if (a.kind == Action::REPLY) {
            ++*replies;
            // The last reply decides. One without a proto string wipes the value of an earlier
            // one.
            if (!protoOf(a.bytes, *proto))
                proto->clear();
        }
        if (a.kind == Action::HANGUP || a.kind == Action::TRUNCATED)
            code = 10; // the connection failed
        if (a.kind == Action::STATUS)
            code = a.code;
    }
    // Code 4 gives 252 and code 10 gives 246; code 0 gives 256, which the mask turns into 0. The
    // tests below thus catch codes 7 (249) and 3 (253).
    int rc = (256 - code) & 0xff;
    if (rc == 0)
        return "";
    if (rc == 249)
        return "; the call timed out";
    if (rc == 253)
        return "; the object has no status method";
    return "; the call failed (ubus exit status " + std::to_string(rc) + ")";
}

} // namespace

// Returns false and leaves proto as it was when no string field of that name is found.
bool protoOf(const std::vector<uint8_t> &fields, std::string &proto) {
    const blobmsg_policy policy[] = {{"proto", BLOBMSG_TYPE_STRING}};
    blob_attr *tb[1] = {nullptr};
    hostwire::blobmsgParse(policy, 1, tb, fields.data(), fields.size());
    if (tb[0] == nullptr)
        return false;
    // The value follows a 2-byte name length, the name and its NUL, padded to four. For "proto"
    // that is 2 + 5 + 1 = 8, so the text starts at offset 8.
    proto = tb[0]->data + hostwire::padLen(2 + hostwire::getBe16(tb[0]->data) + 1);
    return true;
}

Decision decide(const Scenario &sc, const WanType &wt) {
    Decision d;
    if (wt.state == WanType::UNREADABLE) {
        d.lines.push_back("WAN type: the configuration cannot be read: " + wt.text);
        return d;
    }
    d.lines.push_back("WAN type: '" + wt.text + "'" +
                      (wt.state == WanType::NONE ? " (no such option or section)" : ""));
    // the probe compares at most 31 bytes, exactly
    std::string type = wt.text.substr(0, 31);
    bool wanOnly = type == "pptp" || type == "l2tp";
    std::string asked = wanOnly ? kWan : kInternet;
    std::string why = wanOnly ? "the WAN type is " + type : "the WAN type is not pptp or l2tp";
    // The fallback works one way only: with pptp or l2tp, the wan object is asked for even if it
    // is absent.
    if (!wanOnly && objectAt(sc, kInternet) == nullptr) {
        asked = kWan;
        why += " and network.interface.internet is not on the bus";
    }
    const Object *o = objectAt(sc, asked);
    // Without a bus, the WAN type line is all there is to report.
    if (sc.busMissing)
        return d;
    if (o == nullptr) {
        d.lines.push_back("object asked: none: " + asked + " is not on the bus (" + why + ")");
        return d;
    }
    d.asked = true;
    d.lines.push_back("object asked: " + asked + ", since " + why);
    int replies = 0;
    std::string how = howItEnds(*o, &replies, &d.proto);
    if (replies == 0)
        d.lines.push_back("protocol: none, no reply came" + how);
    else
        d.lines.push_back("protocol: '" + d.proto + "', from the last of " + std::to_string(replies) +
                          (replies == 1 ? " reply" : " replies") + how);
    // the probe keeps 13 bytes of it, and looks at 6
    d.bit = d.proto.compare(0, 6, "dslite") == 0 ? 26 : 22;
    // "dslite" and anything longer that starts with it select bit 26. "dhcp" selects 22, as does
    // the empty protocol left when no reply came.
    d.lines.push_back("bit tested: " + std::to_string(d.bit) + " (the protocol " +
                      (d.bit == 26 ? "begins" : "does not begin") + " with dslite)");
    return d;
}

std::string explainWord(const Scenario &sc, const Decision &d, const std::string &ifname) {
    // The first entry with the interface's name settles the answer, and an error code takes
    // precedence over the word.
    for (const auto &drv : sc.driver)
        if (drv.name == ifname && drv.error != 0) {
            return "driver: " + ifname + " fails the request with error code " + std::to_string(drv.error);
        } else if (drv.name == ifname) {
            char word[16];
            std::snprintf(word, sizeof word, "0x%08x", drv.word);
            // With the word 0x00400000, bit 22 is reported as set and bit 26 as clear.
            return "driver: " + ifname + " gives the word " + word + ": bit " + std::to_string(d.bit) +
                   ((drv.word >> d.bit) & 1 ? " set" : " clear");
        }
    return "driver: the simulated driver has no interface " + ifname;
}

} // namespace sim
