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

// Short description of a JSON value's type and content for decoding errors, e.g. `string "abc"`.
std::string describe_json(const json& v);

}  // namespace core
