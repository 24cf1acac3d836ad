// SPDX-License-Identifier: ISC
// JSON text to blobmsg fields, as the router's tools convert it: through
// json-c, strict, in the text's field order; integers INT32 (INT64 when
// they need it), booleans INT8, fractions DOUBLE, null UNSPEC.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// the router's headers in C linkage, as the probe includes them
#include "router_libs.h"

struct json_tokener;

namespace sim {

// The string "proto" the probe's library takes from a reply's field table:
// the first its parse finds; false when there is none.
bool protoOf(const std::vector<uint8_t> &fields, std::string &proto);

enum JsonResult { JSON_OK, JSON_INCOMPLETE, JSON_BAD };

// A field table being built with libubox's blob functions.
class Fields {
  public:
    Fields();
    ~Fields();
    Fields(const Fields &) = delete;
    Fields &operator=(const Fields &) = delete;
    bool ok() const { return ok_; }
    blob_buf *buf() { return &buf_; }
    std::vector<uint8_t> bytes() const; // the fields, without their container

  private:
    blob_buf buf_;
    bool ok_;
};

// One JSON object, the whole text, as a field table in out;
// JSON_INCOMPLETE when the text ends before the object does.
JsonResult jsonToBlobmsg(const std::string &text, std::vector<uint8_t> &out, std::string &error);

// The same, fed a piece at a time (the lines of a block as "ubus call"
// prints it): each piece is read once, so a long block costs its length.
class JsonStream {
  public:
    JsonStream();
    ~JsonStream();
    JsonStream(const JsonStream &) = delete;
    JsonStream &operator=(const JsonStream &) = delete;
    // JSON_INCOMPLETE until the object ends; then its fields in out
    JsonResult feed(const std::string &piece, Fields &out, std::string &error);

  private:
    // the tables, arrays and commas of the text so far, counted before
    // json-c holds them: a bound on its values
    bool countTokens(const std::string &piece);
    struct json_tokener *tok_;
    std::string text_; // for the checks json-c does not make
    size_t tokens_ = 0;
    bool inString_ = false, escaped_ = false;
};

} // namespace sim
