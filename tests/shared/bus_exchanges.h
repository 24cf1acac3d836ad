// SPDX-License-Identifier: ISC
// One real run between a client and the router's bus daemon, byte for byte,
// while the interface service answered {"up": true, "proto": "dslite"}.
#ifndef WANPROBE_TESTS_BUS_EXCHANGES_H
#define WANPROBE_TESTS_BUS_EXCHANGES_H

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "hex_bytes.h"

namespace exchanges {

using Bytes = std::vector<uint8_t>;

// Hex bytes with "quoted text" pieces; the texts here are well-formed.
inline Bytes hex(const std::string &text) {
    Bytes out;
    std::string error;
    if (!sim::parseHexBytes(text, out, error))
        std::abort();
    return out;
}

inline Bytes operator+(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const Bytes kHello = hex("00 00 0000 147611fc 00000004");
const Bytes kLookup = hex("00 04 0001 00000000 00000024 0200001f \"network.interface.internet\" 00 00");
const Bytes kLookupData = hex("00 02 0001 00000000 00000048 0200001f \"network.interface.internet\" 00 00"
                              "03000008 bed4a5e7 05000008 e764ed35"
                              "06000014 82000010 0006 \"status\" 00 00 00 00");
const Bytes kLookupStatus = hex("00 01 0001 00000000 0000000c 01000008 00000000");
const Bytes kInvoke = hex("00 05 0002 bed4a5e7 0000001c 03000008 bed4a5e7 0400000b \"status\" 00 00 07000004");
const Bytes kFields = hex("8700000d 0002 \"up\" 00 00 00 00 01 00 00 00"
                          "83000013 0005 \"proto\" 00 \"dslite\" 00 00");
const Bytes kInvokeData = hex("00 02 0002 bed4a5e7 00000034 03000008 bed4a5e7 07000028") + kFields;
const Bytes kInvokeStatus = hex("00 01 0002 bed4a5e7 00000014 01000008 00000000 03000008 bed4a5e7");

} // namespace exchanges

#endif
