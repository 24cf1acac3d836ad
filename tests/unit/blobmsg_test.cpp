// SPDX-License-Identifier: ISC
// blobmsg_parse at the library boundary: which fields land in the table.
#include <gtest/gtest.h>

#include <libubus.h>

#include <string>
#include <vector>

#include "wire.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A field with an explicit length, for malformed ones.
Bytes field(uint8_t type, const std::string &name, const Bytes &value, int lenDelta = 0, bool ext = true) {
    // Four zero bytes hold the header's place until the length is known.
    Bytes b(4, 0);
    b.push_back(static_cast<uint8_t>(name.size() >> 8));
    b.push_back(static_cast<uint8_t>(name.size()));
    b.insert(b.end(), name.begin(), name.end());
    b.push_back(0);
    // This padding counts in the length. The name "up" ends at byte 9 and gets three zeros;
    // "proto" ends at byte 12 and needs none.
    while (b.size() % 4)
        b.push_back(0);
    b.insert(b.end(), value.begin(), value.end());
    // Taken before the last padding: "proto" with "dslite" and its NUL is 12 + 7 = 19 bytes long,
    // in a field that fills 20. With a lenDelta of 40 the header claims 59, which runs past the
    // end of the data.
    uint32_t len = static_cast<uint32_t>(static_cast<int>(b.size()) + lenDelta);
    // The top bit marks a field that carries a name; with ext false it stays clear and the parse
    // passes over the field.
    hostwire::putBe32(b.data(), (ext ? 0x80000000u : 0) | (uint32_t(type) << 24) | len);
    // Puts the next field on a 4-byte boundary when cat joins them.
    while (b.size() % 4)
        b.push_back(0);
    return b;
}

Bytes str(const std::string &s, bool nul = true) {
    Bytes b(s.begin(), s.end());
    if (nul)
        b.push_back(0);
    return b;
}

// Adds nothing between the parts, so each must already fill a multiple of 4 bytes, as what field
// returns does.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// PROTO and UP index both the policy and the table the parse fills; N is the size of both, so it
// must stay last.
enum { PROTO, UP, N };
const blobmsg_policy kPolicy[N] = {{"proto", BLOBMSG_TYPE_STRING}, {"up", BLOBMSG_TYPE_BOOL}};

// up tells whether the field was found, not what value it holds.
struct Case {
    const char *name;
    Bytes data;
    int result;
    const char *proto; // nullptr: not found
    bool up;
};

} // namespace

TEST(BlobmsgParse, Table) {
    const Case cases[] = {
        {"both fields", cat({field(7, "up", {1}), field(3, "proto", str("dslite"))}), 0, "dslite", true},
        {"first match wins", cat({field(3, "proto", str("dslite")), field(3, "proto", str("pppoe"))}), 0, "dslite",
         false},
        {"wrong type is no match", cat({field(5, "proto", {0, 0, 0, 7}), field(3, "proto", str("map"))}), 0, "map",
         false},
        {"name must match in full", cat({field(3, "protocol", str("x")), field(3, "prot", str("y"))}), 0, nullptr,
         false},
        {"unterminated string ends the parse", cat({field(3, "proto", str("dslite", false)), field(7, "up", {1})}), -1,
         nullptr, false},
        {"field running past the end ends the walk", cat({field(7, "up", {1}), field(3, "proto", str("dslite"), 40)}),
         0, nullptr, true},
        {"a last field without its padding is not inside",
         Bytes{0x83, 0, 0, 0x12, 0, 5, 'p', 'r', 'o', 't', 'o', 0, 'd', 's', 'l', 'i', 't', 0}, 0, nullptr, false},
        {"a name length that counts the NUL is no match",
         cat({Bytes{0x83, 0, 0, 0x14, 0, 6, 'p', 'r', 'o', 't', 'o', 0, 0, 0, 0, 0, 'x', 0, 0, 0},
              field(3, "proto", str("y"))}),
         0, "y", false},
        {"an integer of the wrong size ends the parse", cat({field(7, "up", {1, 0}), field(3, "proto", str("x"))}), -1,
         nullptr, false},
        {"malformed field keeps what came before",
         cat({field(3, "proto", str("dslite")), field(15, "x", {}), field(7, "up", {1})}), -1, "dslite", false},
        {"unknown type before proto", cat({field(15, "x", {}), field(3, "proto", str("dslite"))}), -1, nullptr, false},
        {"name without its NUL", cat({Bytes{0x83, 0, 0, 8, 0, 4, 'a', 'b'}, field(3, "proto", str("x"))}), -1, nullptr,
         false},
        {"length shorter than a header", cat({Bytes{0x83, 0, 0, 2}, field(3, "proto", str("x"))}), -1, nullptr, false},
        {"plain attributes are skipped", cat({field(3, "proto", str("no"), 0, false), field(3, "proto", str("yes"))}),
         0, "yes", false},
        {"empty data", {}, -EINVAL, nullptr, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Neither entry starts as null, so the checks for null below pass only if the parse clears
        // the table itself, even when it returns an error.
        blob_attr *tb[N] = {reinterpret_cast<blob_attr *>(1), reinterpret_cast<blob_attr *>(1)};
        // The entries of tb point into this copy, so it must live until the checks are done.
        Bytes data = c.data;
        EXPECT_EQ(c.result, blobmsg_parse(kPolicy, N, tb, data.empty() ? nullptr : data.data(),
                                          static_cast<unsigned>(data.size())));
        if (c.proto == nullptr) {
            EXPECT_EQ(nullptr, tb[PROTO]);
        } else {
            // The string is read through this pointer next, so a null one has to end the test
            // here.
            ASSERT_NE(nullptr, tb[PROTO]);
            EXPECT_STREQ(c.proto, static_cast<char *>(blobmsg_data(tb[PROTO])));
        }
        EXPECT_EQ(c.up, tb[UP] != nullptr);
    }
}

TEST(BlobmsgParse, AccessorsFollowTheWireLayout) {
    Bytes f = field(3, "proto", str("dslite"));
    const blob_attr *a = reinterpret_cast<const blob_attr *>(f.data());
    EXPECT_EQ(15u, blob_len(a)); // 19 minus the header
    EXPECT_EQ(f.data() + 4, blob_data(a));
    EXPECT_EQ(f.data() + 12, blobmsg_data(a));
    EXPECT_EQ(nullptr, blobmsg_data(nullptr));

    // Zeroed, since blob_buf_init keeps a buffer the struct already has and must find none the
    // first time.
    blob_buf buf{};
    ASSERT_EQ(0, blob_buf_init(&buf, 0));
    EXPECT_EQ(0u, blob_len(buf.head));
    void *mem = buf.buf;
    ASSERT_EQ(0, blob_buf_init(&buf, 0));
    EXPECT_EQ(mem, buf.buf); // reused
    // One free is enough: both calls left the same memory in buf.
    free(buf.buf);
}
