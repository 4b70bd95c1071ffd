// The page's command bridge, independent of the transport: the WebKitGTK shell and the test
// bridge program both hand every page call here. Calls from a page that is not the application's
// own are refused; "plugin:<plugin>|<command>" calls are checked against the permission table and
// run by the shell's plug-ins; every other name goes to the dispatcher.
#pragma once

#include "core/app.h"
#include "core/json_duplicates.h"
#include "core/version.h"
#include "dispatch/dispatch.h"

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace shell {

// One plug-in call as its handler sees it.
struct PluginCall {
  core::AppHandle app;
  std::string label;    // the calling window
  std::string view_id;  // the calling page, for event readiness
  core::json args;
};

// Called with a reference that stays valid until the returned coroutine ends.
using PluginHandler = std::function<runtime::Awaitable<core::json>(const PluginCall&)>;

class Bridge {
 public:
  struct Hooks {
    // The page `view_id` has installed its listeners: deliver its queued events.
    std::function<void(const std::string& view_id)> ready;
    // Delivers an event to the windows with one label only.
    std::function<void(const std::string& label, const std::string& event, const core::json& payload)> emit_to;
  };

  Bridge(core::AppHandle app, std::shared_ptr<dispatch::Dispatcher> dispatcher, Hooks hooks);

  // Installs or replaces the handler of one plug-in operation (the updates module wires "updater").
  void on_plugin(const std::string& plugin, const std::string& command, PluginHandler h);

  // Answers one call exactly once, from any thread.
  void call(const std::string& label, bool own_origin, const std::string& view_id, const std::string& cmd,
            core::json args, dispatch::Responder respond);

  // The answer to a call whose text repeats a key, `path` leading from the call's object ("cmd",
  // "args") to the repeated key: a repeat inside the arguments fails as the argument decoding
  // words it, naming the argument it lies in; a repeat anywhere else makes the call malformed.
  static dispatch::Reply duplicate_key_reply(const std::string& cmd, const core::KeyPath& path);

  // The wire form of an answer: {"ok":true,"value":...} or {"ok":false,"error":"..."}. Takes the
  // answer over: a text answer gets the frame around it in place (see dispatch::kReplyFrame).
  static std::string reply_text(dispatch::Reply r);

  const core::AppHandle& app() const { return app_; }

 private:
  void install_default_plugins();
  core::AppHandle app_;
  std::shared_ptr<dispatch::Dispatcher> dispatcher_;
  Hooks hooks_;
  std::mutex m_;
  std::map<std::string, PluginHandler> plugins_;
};

// The identity the page reads through the "app" plug-in.
inline constexpr const char* kProductName = "Ostrel Recorder";
inline constexpr const char* kVersion = core::kAppVersion;

// Valid event names: non-empty, letters, digits, '-', '/', ':' and '_'.
bool valid_event_name(const std::string& name);

}  // namespace shell
