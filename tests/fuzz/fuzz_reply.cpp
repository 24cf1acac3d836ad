// SPDX-License-Identifier: ISC
// A status reply's field table through blobmsg_parse and the probe's
// reply handler.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "wan_protocol.h"
#include "wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 0xffff00)
        return 0;
    std::vector<uint8_t> attr(4 + size);
    hostwire::putBe32(attr.data(), (7u << 24) | static_cast<uint32_t>(4 + size));
    if (size)
        std::memcpy(attr.data() + 4, data, size);
    wanStatusCb(nullptr, 2, reinterpret_cast<blob_attr *>(attr.data()));
    if (std::memchr(tmpWanProtocol, 0, 14) == nullptr || tmpWanProtocol[14] != 0)
        std::abort();
    return 0;
}
