// SPDX-License-Identifier: ISC
// The router's bus command for tests on a PC, on the bus wire code:
//   ubus [-s SOCKET] [-t SECONDS] list PATH
//   ubus [-s SOCKET] [-t SECONDS] call PATH METHOD [JSON]
// Prints and exits as the router's ubus does: each object's path, or each
// DATA reply as one indented JSON block; failures as "Command failed: ..."
// on standard error with the router's exit statuses.
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "json_blobmsg.h"
#include "wire.h"

using namespace hostwire;

namespace {

// Connects to the bus, waits for its greeting, looks the path up and then either prints the paths
// found or sends one call and prints each reply until a status ends it. One convention ties the
// steps together: next() gives -1 when it has filled in a message and otherwise the status that
// ended the wait, which lookup() and main() pass on until failed() makes it a message and an exit
// status. The JSON part turns a reply's fields into text, with jsonFields() and jsonValue()
// calling each other for nested data.
const char *const kStatusText[] = {"Success",
                                   "Invalid command",
                                   "Invalid argument",
                                   "Method not found",
                                   "Not found",
                                   "No response",
                                   "Permission denied",
                                   "Request timed out",
                                   "Operation not supported",
                                   "Unknown error",
                                   "Connection failed",
                                   "Out of memory",
                                   "Parsing message data failed",
                                   "System error"};

// A status outside the table's 0 to 13, negative ones included, reads as unknown and does not
// index past its end.
const char *statusText(int status) {
    return status >= 0 && status < 14 ? kStatusText[status] : "Unknown error";
}

struct Bus {
    int fd = -1;
    // Raised before each request, so the lookup goes out as 1 and the call as 2, and a late answer
    // to the first cannot pass for one to the second.
    uint16_t seq = 0;
    Buf rx;
};

// A reply wait: a frame, or the status that ends the request. A frame the
// library cannot take is passed over, but for the HELLO (strict), where it
// fails the connect.
int next(Bus &bus, int64_t deadline, Message *m, bool strict = false) {
    for (;;) {
        ReadResult r = readFrame(bus.fd, bus.rx, deadline);
        // The deadline is a point in time, so frames passed over here do not lengthen the wait.
        if (r == READ_REJECTED && !strict)
            continue;
        if (r == READ_TIMEOUT || r == READ_TIMEOUT_MIDFRAME)
            return STATUS_TIMEOUT;
        if (r != READ_OK || !decodeFrame(bus.rx.data, bus.rx.len, m))
            return STATUS_CONNECTION_FAILED;
        return -1;
    }
}

bool connectBus(Bus &bus, const char *path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The >= keeps room for the NUL that strcpy() writes: with Linux's 108 bytes a path of 107
    // still fits.
    if (std::strlen(path) >= sizeof addr.sun_path)
        return false;
    std::strcpy(addr.sun_path, path);
    bus.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (bus.fd < 0 || connect(bus.fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        return false;
    Message m;
    // A first frame of another type fails the connect too. The -t limit does not cover this wait,
    // as main() works out its deadline only afterwards.
    return next(bus, -1, &m, true) < 0 && m.hdr.type == MSG_HELLO;
}

// The objects whose path matches; with each its id. Status as the request
// ended.
int lookup(Bus &bus, const std::string &path, std::vector<std::pair<std::string, uint32_t>> &found, int64_t deadline) {
    uint16_t seq = ++bus.seq;
    Buf b;
    size_t f = frameStart(b, MSG_LOOKUP, seq, 0);
    putAttrString(b, ATTR_OBJPATH, path.c_str());
    frameEnd(b, f);
    if (!writeAll(bus.fd, b.data, b.len))
        return STATUS_CONNECTION_FAILED;
    for (;;) {
        Message m;
        int st = next(bus, deadline, &m);
        if (st >= 0)
            return st;
        // Lookup answers carry peer 0, while those to a call carry the object's id.
        if (m.hdr.seq != seq || m.hdr.peer != 0)
            continue;
        // An object without a path or an id is left out silently. Several can arrive before the
        // status when the path ends in a wildcard.
        if (m.hdr.type == MSG_DATA && m.attr[ATTR_OBJPATH] && m.attr[ATTR_OBJID])
            found.emplace_back(m.attr[ATTR_OBJPATH]->data, getBe32(m.attr[ATTR_OBJID]->data));
        else if (m.hdr.type == MSG_STATUS)
            return messageStatus(m);
    }
}

// --- JSON output, as the router's ubus indents it ---------------------------
void indent(std::string &out, int depth) {
    out.append(static_cast<size_t>(depth), '\t');
}

void jsonString(std::string &out, const char *s) {
    out += '"';
    // Read as unsigned, a UTF-8 byte such as 0xc3 is 195 and passes through; as a signed char it
    // would be negative and fall under the 0x20 test below.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; p++) {
        switch (*p) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        default:
            if (*p < 0x20) {
                // Holds the six characters of an escape and the NUL; the byte 0x1b ends in 001b.
                char u[8];
                std::snprintf(u, sizeof u, "\\u%04x", *p);
                out += u;
            } else {
                out += static_cast<char>(*p); // other bytes as they are
            }
        }
    }
    out += '"';
}

// Declared ahead because a table or array inside a value leads back here, one level deeper.
void jsonFields(std::string &out, const void *data, size_t len, bool array, int depth);

// Checks no lengths itself: jsonFields() passes on only fields that blobmsgFieldValid() accepted.
void jsonValue(std::string &out, const blob_attr *a, int depth) {
    // The value follows a 2-byte name length, the name and its NUL, padded to four bytes. For the
    // name "up" that is 2 + 2 + 1 = 5, padded to 8, so an INT32 field of 16 bytes in all leaves 16
    // - 4 - 8 = 4 for the value.
    size_t hdr = padLen(2 + getBe16(a->data) + 1);
    const char *v = a->data + hdr;
    size_t vlen = attrRawLen(a) - kAttrHdrLen - hdr;
    char num[64];
    switch (attrId(a)) {
    case BLOBMSG_TYPE_TABLE:
    case BLOBMSG_TYPE_ARRAY: {
        bool array = attrId(a) == BLOBMSG_TYPE_ARRAY;
        out += array ? "[\n" : "{\n";
        if (vlen == 0) {
            indent(out, depth + 1); // an empty one as an indented empty line
            out += '\n';
        } else {
            jsonFields(out, v, vlen, array, depth + 1);
        }
        indent(out, depth);
        out += array ? ']' : '}';
        return;
    }
    case BLOBMSG_TYPE_STRING:
        jsonString(out, v);
        return;
    case BLOBMSG_TYPE_INT8:
        // blobmsg carries booleans as INT8, so a non-zero byte prints as true and not as a number.
        out += v[0] ? "true" : "false";
        return;
    case BLOBMSG_TYPE_INT16:
        // The cast brings back the sign: 0xffff prints as -1.
        std::snprintf(num, sizeof num, "%d", static_cast<int16_t>(getBe16(v)));
        break;
    case BLOBMSG_TYPE_INT32:
        std::snprintf(num, sizeof num, "%d", static_cast<int32_t>(getBe32(v)));
        break;
    case BLOBMSG_TYPE_INT64:
        // The high half comes first and is widened before the shift, since shifting a 32-bit value
        // by 32 is undefined. Halves of 1 and 2 give 4294967298.
        std::snprintf(num, sizeof num, "%" PRId64,
                      static_cast<int64_t>((static_cast<uint64_t>(getBe32(v)) << 32) | getBe32(v + 4)));
        break;
    case BLOBMSG_TYPE_DOUBLE: {
        uint64_t bits = (static_cast<uint64_t>(getBe32(v)) << 32) | getBe32(v + 4);
        double d;
        // Takes over the bit pattern, where a cast would convert the integer's value. Six decimals
        // are printed: 0.5 becomes 0.500000.
        std::memcpy(&d, &bits, sizeof d);
        std::snprintf(num, sizeof num, "%lf", d);
        break;
    }
    default:
        // An unlisted type still needs a value after its name, or the JSON would be malformed.
        std::snprintf(num, sizeof num, "null");
    }
    out += num;
}

void jsonFields(std::string &out, const void *data, size_t len, bool array, int depth) {
    bool first = true;
    walkAttrs(data, len, [&](const blob_attr *a) {
        // Skipped fields return before first is touched, so they leave no stray comma; returning
        // true keeps the walk going.
        if (!attrExtended(a) || !blobmsgFieldValid(a))
            return true;
        if (!first)
            out += ",\n";
        first = false;
        indent(out, depth);
        if (!array) {
            jsonString(out, blobmsgName(a));
            out += ": ";
        }
        // Gets the field's own depth, so a nested closing bracket lines up with the start of the
        // field.
        jsonValue(out, a, depth);
        return true;
    });
    out += '\n';
}

// An empty what stands for the lookup. Its "Not found" exits with 4 itself; other failures exit
// with 256 less the status, so status 7 gives 249, and "Not found" from a call gives 252.
int failed(const std::string &what, int status) {
    if (status == STATUS_NOT_FOUND && what.empty())
        std::fprintf(stderr, "Command failed: %s\n", statusText(status));
    else
        std::fprintf(stderr, "Command failed: %s (%s)\n", what.c_str(), statusText(status));
    return status == STATUS_NOT_FOUND && what.empty() ? status : (256 - status) & 0xff;
}

int usage() {
    std::fprintf(stderr, "usage: ubus [-s SOCKET] [-t SECONDS] list PATH | call PATH METHOD [JSON]\n");
    return 1;
}

} // namespace

int main(int argc, char **argv) {
    // Writing to a bus that has gone then fails in writeAll() and is reported, where the signal
    // would end the command without a word.
    signal(SIGPIPE, SIG_IGN);
    const char *socketPath = kDefaultSocket;
    int timeout = 30;
    int opt;
    // The leading + stops option parsing at the first plain word, so a later argument that starts
    // with a dash is left alone.
    while ((opt = getopt(argc, argv, "+s:t:")) != -1) {
        if (opt == 's')
            socketPath = optarg;
        else if (opt == 't')
            timeout = std::atoi(optarg);
        else
            return usage();
    }
    std::vector<std::string> args(argv + optind, argv + argc);
    if (args.empty() || (args[0] == "list" && args.size() != 2) ||
        (args[0] == "call" && (args.size() < 3 || args.size() > 4)) || (args[0] != "list" && args[0] != "call"))
        return usage();

    Bus bus;
    if (!connectBus(bus, socketPath)) {
        std::fprintf(stderr, "Failed to connect to ubus\n");
        return 255;
    }
    // One deadline covers lookup and call together. A -t of 0, or a word that atoi() reads as 0,
    // gives -1 in its place.
    int64_t deadline = timeout > 0 ? monotonicMs() + static_cast<int64_t>(timeout) * 1000 : -1;
    std::vector<std::pair<std::string, uint32_t>> found;
    int st = lookup(bus, args[1], found, deadline);
    // An OK without any object counts as not found, which also ensures that found[0] exists below.
    if (st == STATUS_OK && found.empty())
        st = STATUS_NOT_FOUND;
    if (st != STATUS_OK)
        return failed("", st);
    if (args[0] == "list") {
        for (auto &o : found)
            std::printf("%s\n", o.first.c_str());
        return 0;
    }

    // as the router's command names the call: each of its words, the message too
    std::string what = "ubus call";
    for (size_t i = 1; i < args.size(); i++)
        what += " " + args[i];
    Buf request;
    std::string error;
    // Without a JSON argument an empty table is sent and not left out, as the scripted daemon
    // refuses a call that lacks one with status 2. Bad JSON ends here with exit status 244, before
    // the call is sent.
    if (sim::jsonToFields(args.size() > 3 ? args[3] : "{}", request, error) != sim::JSON_OK)
        return failed(what, 12);
    // When a wildcard matched several objects, the first one reported is called.
    uint32_t id = found[0].second;
    uint16_t seq = ++bus.seq;
    Buf b;
    // The id goes into the header as peer and again as an attribute; the scripted daemon picks the
    // object by the header.
    size_t f = frameStart(b, MSG_INVOKE, seq, id);
    putAttrU32(b, ATTR_OBJID, id);
    putAttrString(b, ATTR_METHOD, args[2].c_str());
    putAttr(b, ATTR_DATA, request.data, request.len);
    frameEnd(b, f);
    if (!writeAll(bus.fd, b.data, b.len))
        return failed(what, STATUS_CONNECTION_FAILED);
    for (;;) {
        Message m;
        st = next(bus, deadline, &m);
        if (st >= 0)
            break;
        // A reply with another request number is passed over, and the wait goes on to the same
        // deadline.
        if (m.hdr.seq != seq || m.hdr.peer != id)
            continue;
        // A DATA frame without the data attribute prints nothing and does not end the call; the
        // loop waits for the next frame.
        if (m.hdr.type == MSG_DATA && m.attr[ATTR_DATA] != nullptr) {
            std::string out = "{\n";
            const blob_attr *d = m.attr[ATTR_DATA];
            // An attribute no longer than its header has no fields and prints as braces around a
            // line with a single tab.
            if (attrRawLen(d) > kAttrHdrLen) {
                jsonFields(out, d->data, attrRawLen(d) - kAttrHdrLen, false, 1);
            } else {
                indent(out, 1);
                out += '\n';
            }
            out += "}\n";
            std::fputs(out.c_str(), stdout);
            // Puts each reply out before the wait for the next, also when standard output is a
            // pipe.
            std::fflush(stdout);
        } else if (m.hdr.type == MSG_STATUS) {
            st = messageStatus(m);
            break;
        }
    }
    // Replies printed so far stay, even if a time-out or an error status then makes the command
    // fail.
    return st == STATUS_OK ? 0 : failed(what, st);
}
