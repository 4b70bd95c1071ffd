// The strict JSON readers: decoding of one JSON value into an exact C++ type, with the failure
// texts the page sees ("invalid type: ..., expected ..."). Used by the dispatcher for command
// arguments and by the modules that read records the page or a file supplies.
#pragma once

#include "core/error.h"
#include "core/json.h"

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace dispatch {

using core::json;

// A value that cannot be decoded into the parameter's type.
class DecodeError : public core::Error {
 public:
  using core::Error::Error;
};

// Strict decoding of one JSON value into a C++ type. Specialise `Decoder<T>` for record types, or
// give them an nlohmann `from_json`, whose failures become decoding errors.
template <class T>
struct Decoder {
  static T decode(const json& v) {
    try {
      return v.get<T>();
    } catch (const json::exception& e) {
      throw DecodeError(e.what());
    }
  }
};

template <class T>
T decode(const json& v) {
  return Decoder<T>::decode(v);
}

template <>
struct Decoder<bool> {
  static bool decode(const json& v) {
    if (!v.is_boolean()) throw DecodeError("invalid type: " + core::describe_json(v) + ", expected a boolean");
    return v.get<bool>();
  }
};

template <>
struct Decoder<std::string> {
  static std::string decode(const json& v) {
    if (!v.is_string()) throw DecodeError("invalid type: " + core::describe_json(v) + ", expected a string");
    return v.get<std::string>();
  }
};

template <>
struct Decoder<json> {
  static json decode(const json& v) { return v; }
};

template <>
struct Decoder<double> {
  static double decode(const json& v) {
    if (!v.is_number()) throw DecodeError("invalid type: " + core::describe_json(v) + ", expected f64");
    return v.get<double>();
  }
};

template <std::integral T>
  requires(!std::same_as<T, bool>)
struct Decoder<T> {
  static T decode(const json& v) {
    if (!v.is_number_integer())
      throw DecodeError("invalid type: " + core::describe_json(v) + ", expected " + type_name());
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        throw DecodeError("invalid value: integer `" + v.dump() + "`, expected " + type_name());
      return static_cast<T>(u);
    }
    auto i = v.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (i < 0 || static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) throw DecodeError("invalid value: integer `" + v.dump() + "`, expected " + type_name());
    } else {
      if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max())
        throw DecodeError("invalid value: integer `" + v.dump() + "`, expected " + type_name());
    }
    return static_cast<T>(i);
  }
  static std::string type_name() {
    return std::string(std::is_unsigned_v<T> ? "u" : "i") + std::to_string(sizeof(T) * 8);
  }
};

template <class T>
struct Decoder<std::optional<T>> {
  static std::optional<T> decode(const json& v) {
    if (v.is_null()) return std::nullopt;
    return Decoder<T>::decode(v);
  }
};

template <class T>
struct Decoder<std::vector<T>> {
  static std::vector<T> decode(const json& v) {
    if (!v.is_array()) throw DecodeError("invalid type: " + core::describe_json(v) + ", expected a sequence");
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& e : v) out.push_back(Decoder<T>::decode(e));
    return out;
  }
};

// `decode<T>(v)` or `field<T>(obj, key)` for a record read from a file or the database: a failure
// becomes core::Error with `where` (which field or element) after the decoder's text.
template <class T>
T decode_at(const json& v, std::string_view where) {
  try {
    return Decoder<T>::decode(v);
  } catch (const DecodeError& e) {
    throw core::Error(e.text() + std::string(where));
  }
}

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

// Reads a field of a JSON object while decoding a record; a missing field of optional type is
// empty.
template <class T>
T field(const json& obj, const char* key) {
  if (!obj.is_object()) throw DecodeError("invalid type: " + core::describe_json(obj) + ", expected a map");
  auto it = obj.find(key);
  if (it == obj.end()) {
    if constexpr (is_optional_v<T>) return std::nullopt;
    throw DecodeError(std::string("missing field `") + key + "`");
  }
  return Decoder<T>::decode(*it);
}

template <class T>
T field_at(const json& obj, const char* key, std::string_view where) {
  try {
    return field<T>(obj, key);
  } catch (const DecodeError& e) {
    throw core::Error(e.text() + std::string(where));
  }
}

}  // namespace dispatch
