// SPDX-License-Identifier: ISC
// Replays every reply payload recorded from the router's own blobmsg_parse:
// the stand-in must find the same "proto" field, or none.
#include <gtest/gtest.h>

#include <libubus.h>

#include <string>
#include <vector>

#include "recorded.h"

namespace {

std::vector<uint8_t> fromHex(const std::string &hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// blobmsg_data of the field up to its first NUL, at most 64 bytes, "+end"
// when the payload ends first: as the recording writes it.
std::string dataOf(const blob_attr *field, const uint8_t *end) {
    const char *d = static_cast<const char *>(blobmsg_data(field));
    std::string out;
    while (reinterpret_cast<const uint8_t *>(d) < end && *d != '\0' && out.size() < 64)
        out += *d++;
    if (reinterpret_cast<const uint8_t *>(d) >= end)
        out += "+end";
    return out;
}

} // namespace

TEST(BlobmsgRecorded, EveryRecordedPayloadGivesTheRoutersField) {
    std::vector<recorded::Case> cases = recorded::read(WANPROBE_DATA_DIR "/blobmsg-cases.txt");
    ASSERT_GT(cases.size(), 500u);
    const blobmsg_policy policy[] = {{"proto", BLOBMSG_TYPE_STRING}};
    int mismatches = 0;
    for (const recorded::Case &c : cases) {
        const std::string &payload = c.fields.at("payload");
        std::vector<uint8_t> bytes = payload[0] == '(' ? std::vector<uint8_t>() : fromHex(payload);
        bool null = payload.rfind("(none", 0) == 0;
        // a buffer of the payload's own size, so that reading past it shows
        uint8_t *buf = bytes.empty() ? nullptr : new uint8_t[bytes.size()];
        if (buf != nullptr)
            std::copy(bytes.begin(), bytes.end(), buf);
        blob_attr *tb[1] = {reinterpret_cast<blob_attr *>(1)};
        // the result is not compared: the probe does not look at it
        blobmsg_parse(policy, 1, tb, null ? nullptr : buf, null ? 8 : static_cast<unsigned>(bytes.size()));

        const std::string &real = c.fields.at("real");
        std::string want = "found=" + recorded::field(real, "found");
        if (recorded::field(real, "found") == "1")
            want += " off=" + recorded::field(real, "off") + " data=" + recorded::field(real, "data");
        std::string got = std::string("found=") + (tb[0] ? "1" : "0");
        if (tb[0] != nullptr)
            got += " off=" + std::to_string(reinterpret_cast<uint8_t *>(tb[0]) - buf) +
                   " data=" + dataOf(tb[0], buf + bytes.size());
        if (got != want && ++mismatches <= 40)
            ADD_FAILURE() << "case " << c.number << ": got " << got << ", router: " << real << "\n  payload "
                          << payload.substr(0, 200);
        delete[] buf;
    }
    EXPECT_EQ(0, mismatches);
}
