// SPDX-License-Identifier: ISC
// A status reply's field table through blobmsg_parse and the probe's
// reply handler.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "wan_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 0xffff00)
        return 0;
    std::vector<uint8_t> attr(4 + size);
    // the header of a blob attribute: id 7 (the message's data), its length, big-endian
    const uint32_t idLen = (7u << 24) | static_cast<uint32_t>(4 + size);
    for (int i = 0; i < 4; i++)
        attr[static_cast<size_t>(i)] = static_cast<uint8_t>(idLen >> (24 - 8 * i));
    if (size)
        std::memcpy(attr.data() + 4, data, size);
    wanStatusCb(nullptr, 2, reinterpret_cast<blob_attr *>(attr.data()));
    if (std::memchr(tmpWanProtocol, 0, 14) == nullptr || tmpWanProtocol[14] != 0)
        std::abort();
    return 0;
}
