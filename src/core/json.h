// JSON helpers. Objects keep their keys in insertion order everywhere, so records reach the page
// and the files with their fields in declaration order. A strict parser rejects duplicate keys.
#pragma once

#include "core/error.h"

#include <nlohmann/json.hpp>

#include <cstddef>

#include <string>
#include <string_view>

namespace core {

using json = nlohmann::ordered_json;
using ojson = nlohmann::ordered_json;

// Parses `text`; throws core::Error on a syntax error or on an object that repeats a key.
json parse_strict(std::string_view text);
ojson parse_strict_ordered(std::string_view text);

// A text whose arrays and objects nest deeper than the reader allows.
class TooDeep : public Error {
 public:
  using Error::Error;
};

// Parses `text` (duplicate keys keep the last), refusing with core::TooDeep, while reading and
// before the value is built, arrays and objects nested more than `max_depth` levels; a syntax
// error throws core::Error. Copying, comparing and writing a value recurse once per level, so
// outside input is read through here.
json parse_limited(std::string_view text, std::size_t max_depth);
// True when `v` nests arrays and objects more than `max_depth` levels ({} is one level). Walks
// without recursion.
bool depth_exceeds(const json& v, std::size_t max_depth);

// Appends `s` as a JSON string, byte for byte as the JSON writer escapes it (quote, backslash and
// the control characters; the rest, UTF-8 included, as it stands), checking in the same pass that
// it is UTF-8. Returns false, with `out` as it was, when it is not. Written straight from the text:
// no value holds a second copy of it.
bool append_json_string(std::string& out, std::string_view s);
// The length of what append_json_string writes for `s` (a text that is UTF-8).
std::size_t json_string_size(std::string_view s);

// Short description of a JSON value's type and content for decoding errors, e.g. `string "abc"`.
std::string describe_json(const json& v);

}  // namespace core
