// SPDX-License-Identifier: ISC
// JSON text to blobmsg fields, as the router's tools convert it: through
// json-c, strict, in the text's field order; integers INT32 (INT64 when
// they need it), booleans INT8, fractions DOUBLE, null UNSPEC.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "wire.h"

namespace sim {

enum JsonResult { JSON_OK, JSON_INCOMPLETE, JSON_BAD };

// One JSON object, the whole text, appended to out as a field table;
// JSON_INCOMPLETE when the text ends before the object does.
JsonResult jsonToFields(const std::string &text, hostwire::BufData &out, std::string &error);
JsonResult jsonToBlobmsg(const std::string &text, std::vector<uint8_t> &out, std::string &error);

} // namespace sim
