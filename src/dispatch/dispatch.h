// The command dispatcher: the single entry for the page's named commands. It matches the name
// exactly, decodes the camelCase arguments into exact types, injects registered values, runs the
// body (inline for synchronous commands, as a runtime task otherwise) and answers once.
// It knows nothing of the transport; the shell, the test bridge and tests all call `dispatch`.
#pragma once

#include "core/app.h"
#include "core/error.h"
#include "core/json.h"
#include "dispatch/decode.h"
#include "dispatch/table.h"
#include "runtime/runtime.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace dispatch {

using core::json;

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

// A command's name and kind, without its body.
struct CommandInfo {
  std::string_view name;
  Kind kind;
};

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
// The room a large text answer leaves at its end, beyond its JSON, for the transports' frame around
// it ({"ok":true,"value": ... }): the frame then goes in place, with no second copy of the answer.
inline constexpr std::size_t kReplyFrame = 32;
using SyncBody = std::function<json()>;
// A handler decodes its arguments and injected values and returns the body; a failure while
// decoding answers the call before any of the body runs.
using AsyncHandler = std::function<AsyncBody(const Args&)>;
using SyncHandler = std::function<SyncBody(const Args&)>;
using AsyncTextHandler = std::function<AsyncTextBody(const Args&)>;
// The answer of an asynchronous command when it can be had at once on the calling thread, without
// waiting for anything (a lock that happens to be free); empty hands the call to the command's
// asynchronous body. A command called every second by every window then costs no trip through
// the runtime's threads and back while nothing holds what it reads.
using AtOnceHandler = std::function<std::optional<json>(const Args&)>;

// One row of a module's command table: a command's name and its handler, whose type gives the
// command's kind. The module's table is the one place that names its commands.
struct Command {
  std::string_view name;
  std::variant<AsyncHandler, SyncHandler, AsyncTextHandler> handler;
  // Tried first, for asynchronous commands that have one.
  AtOnceHandler at_once = {};

  static Command async(std::string_view name, AsyncHandler h) { return {name, std::move(h)}; }
  // An asynchronous command answered by `at_once` whenever it can answer without waiting.
  static Command async(std::string_view name, AtOnceHandler at_once, AsyncHandler h) {
    return {name, std::move(h), std::move(at_once)};
  }
  static Command sync(std::string_view name, SyncHandler h) { return {name, std::move(h)}; }
  // An asynchronous command whose body answers with JSON text (Reply::value_text).
  static Command async_text(std::string_view name, AsyncTextHandler h) { return {name, std::move(h)}; }

  Kind kind() const { return std::holds_alternative<SyncHandler>(handler) ? Kind::Sync : Kind::Async; }
  CommandInfo info() const { return {name, kind()}; }
};

// Arguments nested deeper than this are refused before anything copies or walks them: the
// copies and the JSON writer recurse once per level.
inline constexpr std::size_t kMaxArgsDepth = 256;
std::string too_deep_text(std::string_view name);

std::string not_found_text(std::string_view name);
// What a known command answers before its body is installed (see the second constructor).
std::string not_available_text(std::string_view name);

class Dispatcher {
 public:
  // A dispatcher that takes the commands of the tables installed into it.
  explicit Dispatcher(core::AppHandle app);
  // A dispatcher that also knows `known` before their tables are installed: each of them answers
  // "Command <name> is not available in this build" until its body is. The program installs
  // whole tables; this and the `on_*` setters below are the seam the dispatch tests use to put one
  // scripted body behind the program's real command list.
  Dispatcher(core::AppHandle app, const std::vector<CommandInfo>& known);

  // Replace the body of a command it knows; throw std::logic_error for a name it does not know
  // or of the other kind.
  void on_async(std::string_view name, AsyncHandler h);
  void on_sync(std::string_view name, SyncHandler h);
  // An asynchronous command whose body answers with JSON text (Reply::value_text).
  void on_async_text(std::string_view name, AsyncTextHandler h);
  // Takes every row of a module's command table: a new name becomes a command of the row's kind,
  // a known one gets the row's body (std::logic_error when the kinds differ).
  void install(const CommandTable& table);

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
    AtOnceHandler at_once;
  };
  Entry& entry(std::string_view name, Kind kind);
  void declare(std::string_view name, Kind kind);
  core::AppHandle app_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace dispatch
