// JSON helpers. Objects keep their keys in insertion order everywhere, so records reach the page
// and the files with their fields in declaration order. A strict parser rejects duplicate keys.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace core {

using json = nlohmann::ordered_json;
using ojson = nlohmann::ordered_json;

// Parses `text`; throws core::Error on a syntax error or on an object that repeats a key.
json parse_strict(std::string_view text);
ojson parse_strict_ordered(std::string_view text);

// Short description of a JSON value's type and content for decoding errors, e.g. `string "abc"`.
std::string describe_json(const json& v);

}  // namespace core
