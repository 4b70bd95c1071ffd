// The command dispatcher: the single entry for the page's named commands. It matches the name
// exactly, decodes the camelCase arguments into exact types, injects registered values, runs the
// body (inline for synchronous commands, as a runtime task otherwise) and answers once.
// It knows nothing of the transport; the shell, the test bridge and tests all call `dispatch`.
#pragma once

#include "core/app.h"
#include "core/error.h"
#include "core/json.h"
#include "runtime/runtime.h"

#include <concepts>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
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

// The arguments of one call, with the injected values.
class Args {
 public:
  Args(std::string command, json args, core::AppHandle app, std::string window)
      : command_(std::move(command)), args_(std::move(args)), app_(std::move(app)), window_(std::move(window)) {}

  // A required page argument. Missing key or wrong type: the shell's decoding failure.
  template <class T>
  T get(const char* key) const {
    const json* v = find(key);
    if (!v) throw core::Error(invalid(key, "command " + command_ + " missing required key " + key));
    return decode_as<T>(key, *v);
  }
  // An optional page argument: missing or null gives empty.
  template <class T>
  std::optional<T> opt(const char* key) const {
    const json* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    return decode_as<T>(key, *v);
  }
  // A value registered with the application, such as the state or the database.
  template <class T>
  std::shared_ptr<T> inject(const char* name) const {
    auto v = app_->try_state<T>();
    if (!v)
      throw core::Error("state not managed for field `" + std::string(name) + "` on command `" + command_ +
                        "`. You must call `.manage()` before using this command");
    return v;
  }

  const core::AppHandle& app() const { return app_; }
  const std::string& window() const { return window_; }
  const std::string& command() const { return command_; }
  const json& raw() const { return args_; }

 private:
  const json* find(const char* key) const {
    if (!args_.is_object()) return nullptr;
    auto it = args_.find(key);
    return it == args_.end() ? nullptr : &*it;
  }
  template <class T>
  T decode_as(const char* key, const json& v) const {
    try {
      return Decoder<T>::decode(v);
    } catch (const DecodeError& e) {
      throw core::Error(invalid(key, e.text()));
    }
  }
  std::string invalid(const char* key, const std::string& why) const {
    return "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + why;
  }

  std::string command_;
  json args_;
  core::AppHandle app_;
  std::string window_;
};

enum class Kind { Sync, Async };

struct CommandInfo {
  std::string_view name;
  Kind kind;
};

// Every command the page may call, with its kind.
const std::vector<CommandInfo>& command_table();

struct Reply {
  bool ok = true;
  json value;         // the result when ok
  std::string error;  // the failure text otherwise
  // The result already written as JSON text, in place of `value`, for answers too large to build
  // as values (the bytes of an audio file).
  std::string value_text;
  static Reply success(json v) { return {true, std::move(v), {}, {}}; }
  static Reply success_text(std::string json_text) { return {true, nullptr, {}, std::move(json_text)}; }
  static Reply failure(std::string e) { return {false, nullptr, std::move(e), {}}; }
  // The result as a value (parsing `value_text` when the body wrote text).
  json result() const { return value_text.empty() ? value : json::parse(value_text); }
};

using Responder = std::function<void(Reply)>;

struct Call {
  std::string name;
  json args = json::object();
  std::string window = "main";
  Responder respond;
};

using AsyncBody = std::function<runtime::Awaitable<json>()>;
// A body that writes its result as JSON text itself.
using AsyncTextBody = std::function<runtime::Awaitable<std::string>()>;
using SyncBody = std::function<json()>;
// A handler decodes its arguments and injected values and returns the body; a failure while
// decoding answers the call before any of the body runs.
using AsyncHandler = std::function<AsyncBody(const Args&)>;
using SyncHandler = std::function<SyncBody(const Args&)>;
using AsyncTextHandler = std::function<AsyncTextBody(const Args&)>;

// Arguments nested deeper than this are refused before anything copies or walks them: the
// copies and the JSON writer recurse once per level.
inline constexpr std::size_t kMaxArgsDepth = 256;
std::string too_deep_text(std::string_view name);

std::string not_found_text(std::string_view name);
std::string not_available_text(std::string_view name);

class Dispatcher {
 public:
  explicit Dispatcher(core::AppHandle app);

  // Install the body of a command of the table; throws std::logic_error for a name that is not in
  // the table or is of the other kind.
  void on_async(std::string_view name, AsyncHandler h);
  void on_sync(std::string_view name, SyncHandler h);
  // An asynchronous command whose body answers with JSON text (Reply::value_text).
  void on_async_text(std::string_view name, AsyncTextHandler h);

  // Takes the call when its name is a command (answering it now or from a task) and returns true;
  // returns false, without answering, for any other name.
  bool dispatch(Call call);
  // `dispatch`, answering "Command <name> not found" for a name it does not take.
  void dispatch_or_reject(Call call);

  const core::AppHandle& app() const { return app_; }

 private:
  struct Entry {
    Kind kind;
    AsyncHandler async;
    SyncHandler sync;
    AsyncTextHandler async_text;
  };
  Entry& entry(std::string_view name, Kind kind);
  core::AppHandle app_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace dispatch
