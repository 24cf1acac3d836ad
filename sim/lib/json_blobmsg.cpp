// SPDX-License-Identifier: ISC
// JSON text to blobmsg fields, as the router's tools convert it.
#include "json_blobmsg.h"

#include <cmath>
#include <cstdint>

#include <json-c/json.h>
// no C++ guards of its own
extern "C" {
#include <libubox/blobmsg_json.h>
}

#include "scenario.h"

namespace sim {

namespace {

// What json-c takes even when strict: strings in single quotes, NaN and
// Infinity.
bool finiteNumbers(json_object *v) {
    switch (json_object_get_type(v)) {
    case json_type_double:
        return std::isfinite(json_object_get_double(v));
    case json_type_object: {
        json_object_object_foreach(v, key, member) {
            (void)key;
            if (!finiteNumbers(member))
                return false;
        }
        return true;
    }
    case json_type_array:
        for (size_t i = 0, n = json_object_array_length(v); i < n; i++)
            if (!finiteNumbers(json_object_array_get_idx(v, i)))
                return false;
        return true;
    // Strings, integers and booleans cannot hold such a number; a JSON null, which json-c gives as
    // a null pointer, also ends here.
    default:
        return true;
    }
}

// Scans the raw text because the parsed tree no longer shows which quotes were used. An apostrophe
// inside a double-quoted string passes.
bool plainJson(const std::string &text, json_object *v, std::string &error) {
    bool inString = false;
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        // Skips the escaped character, so that \" does not end the string.
        if (inString && c == '\\')
            i++;
        else if (c == '"')
            inString = !inString;
        else if (!inString && c == '\'') {
            error = "bad JSON: single quotes";
            return false;
        }
    }
    if (!finiteNumbers(v)) {
        error = "bad JSON: NaN or Infinity";
        return false;
    }
    return true;
}

} // namespace

JsonStream::JsonStream() : tok_(json_tokener_new()) {
    if (tok_ != nullptr)
        json_tokener_set_flags(tok_, JSON_TOKENER_STRICT);
}

JsonStream::~JsonStream() {
    if (tok_ != nullptr)
        json_tokener_free(tok_);
}

// The string and escape state lives in members, so a string split between two pieces is still
// followed. {"a":[1,2]} counts 3: the brace, the bracket and the comma; those inside strings do
// not count.
bool JsonStream::countTokens(const std::string &piece) {
    for (char c : piece) {
        if (escaped_)
            escaped_ = false;
        else if (inString_ && c == '\\')
            escaped_ = true;
        else if (c == '"')
            inString_ = !inString_;
        else if (!inString_ && (c == ',' || c == '[' || c == '{'))
            tokens_++;
    }
    return tokens_ <= kMaxReplyTokens;
}

JsonResult JsonStream::feed(const std::string &piece, Fields &out, std::string &error) {
    if (tok_ == nullptr) {
        error = "out of memory";
        return JSON_BAD;
    }
    // Runs before the parser sees the piece, so text over the limit is never built into a tree.
    if (!countTokens(piece)) {
        error = "more than " + std::to_string(kMaxReplyTokens) + " tables, arrays and commas in one reply";
        return JSON_BAD;
    }
    // Keeps the whole text, since plainJson must see the quotes of earlier pieces too, while the
    // tokener remembers its own place and takes just the new piece.
    text_ += piece;
    json_object *v = json_tokener_parse_ex(tok_, piece.c_str(), static_cast<int>(piece.size()));
    json_tokener_error e = json_tokener_get_error(tok_);
    // An offset into this piece, not into text_; after it only white space may follow.
    size_t end = json_tokener_get_parse_end(tok_);
    JsonResult r = JSON_BAD;
    if (v == nullptr && e == json_tokener_continue) {
        r = JSON_INCOMPLETE;
    } else if (v == nullptr) {
        error = std::string("bad JSON: ") + json_tokener_error_desc(e);
    } else if (piece.find_first_not_of(" \t\r\n", end) != std::string::npos) {
        error = "bad JSON: text after the object";
    } else if (json_object_get_type(v) != json_type_object) {
        error = "not a JSON object";
    } else if (!plainJson(text_, v, error)) {
        // error set
    } else if (out.ok() && blobmsg_add_object(out.buf(), v)) { // as the ubus command converts it
        r = JSON_OK;
    } else {
        error = "too large";
    }
    // Drops the reference the tokener handed over, on every path from the parse on; json-c accepts
    // null here.
    json_object_put(v);
    return r;
}

// buf_ must be zeroed first, as blob_buf_init reads the buffer pointer and grow callback already
// in it.
Fields::Fields() : buf_() {
    ok_ = blob_buf_init(&buf_, 0) == 0;
}

Fields::~Fields() {
    blob_buf_free(&buf_);
}

// Copies the payload without the head attribute's own header, so the result outlives the buffer.
std::vector<uint8_t> Fields::bytes() const {
    const uint8_t *data = static_cast<const uint8_t *>(blob_data(buf_.head));
    return std::vector<uint8_t>(data, data + blob_len(buf_.head));
}

JsonResult jsonToBlobmsg(const std::string &text, std::vector<uint8_t> &out, std::string &error) {
    Fields fields;
    JsonStream stream;
    JsonResult r = stream.feed(text, fields, error);
    // out is left as it was unless the whole object converted.
    if (r == JSON_OK)
        out = fields.bytes();
    return r;
}

// Through the router's own blobmsg_parse, as the probe reads a reply.
bool protoOf(const std::vector<uint8_t> &fields, std::string &proto) {
    // The type is part of the match: a proto that is a number leaves tb[0] null, and the caller's
    // string is then unchanged.
    const blobmsg_policy policy[] = {{"proto", BLOBMSG_TYPE_STRING}};
    blob_attr *tb[1] = {nullptr};
    std::vector<uint8_t> copy(fields); // blobmsg_parse takes its data unconst
    blobmsg_parse(policy, 1, tb, copy.data(), static_cast<unsigned>(copy.size()));
    if (tb[0] == nullptr)
        return false;
    // The string points into copy, so it is copied out before the function returns.
    proto = blobmsg_get_string(tb[0]);
    return true;
}

} // namespace sim
