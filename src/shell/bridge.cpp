/*
 * Routes a page's call to its handler and turns the result into a reply. Bridge::call first checks
 * the origin, then sends plain command names to the dispatcher; for a plug-in name it asks the
 * permission check, looks the handler up in a table and runs it as a coroutine on the runtime. The
 * constructor fills that table with the shell's own operations, and on_plugin can add to it or
 * replace entries later, so a mutex guards it. Handlers report failure by throwing, which call
 * turns into a failure reply.
 */
#include "shell/bridge.h"

#include "os/process.h"
#include "core/log.h"
#include "core/paths.h"
#include "shell/asset_scope.h"
#include "shell/permissions.h"
#include "window/autostart.h"
#include "window/window.h"

namespace shell {

using core::json;

namespace {

const auto& bridge_log() { return core::module_logger<"shell::bridge">(); }

// Arguments that are no object, a missing key and a value that is no string all end in the same
// error, whose text reaches the page as the failure reply.
std::string arg_string(const json& args, const char* key) {
  auto it = args.is_object() ? args.find(key) : args.end();
  if (it == args.end() || !it->is_string()) throw core::Error(std::string("missing required key ") + key);
  return it->get<std::string>();
}

json monitor_json(const std::optional<window::Monitor>& m) {
  if (!m) return nullptr;
  return {{"position", {{"x", m->x}, {"y", m->y}}},
          {"size", {{"width", m->width}, {"height", m->height}}},
          {"scaleFactor", m->scale}};
}

// A plug-in operation on the calling window, run on the main thread. The page acts only on its
// own window, whatever label it names.
template <class F>
PluginHandler on_own_window(F f) {
  return [f](const PluginCall& c) -> runtime::Awaitable<json> {
    auto ws = window::windows(c.app);
    auto label = c.label;
    // Holds its own copies of the window system pointer, the label and f, because it runs on the
    // main thread while this coroutine waits.
    auto fn = [ws, label, f]() -> json { return f(*ws, label); };
    co_return co_await window::on_main(c.app, fn);
  };
}

PluginHandler constant(json v) {
  return [v](const PluginCall&) -> runtime::Awaitable<json> { co_return v; };
}

runtime::Awaitable<json> nothing(const PluginCall&) { co_return nullptr; }

// Reading the name through arg_string also proves that the arguments are an object, which value()
// below needs. A missing payload is sent as null.
runtime::Awaitable<json> emit_event(const PluginCall& c) {
  auto name = arg_string(c.args, "event");
  if (!valid_event_name(name)) throw core::Error("invalid event name: " + name);
  c.app->emit(name, c.args.value("payload", json()));
  co_return nullptr;
}

PluginHandler emit_event_to(Bridge::Hooks hooks) {
  return [hooks](const PluginCall& c) -> runtime::Awaitable<json> {
    auto name = arg_string(c.args, "event");
    auto target = arg_string(c.args, "target");
    if (!valid_event_name(name)) throw core::Error("invalid event name: " + name);
    // Without a hook the call still succeeds and the event goes nowhere.
    if (hooks.emit_to) hooks.emit_to(target, name, c.args.value("payload", json()));
    co_return nullptr;
  };
}

PluginHandler page_ready(Bridge::Hooks hooks) {
  return [hooks](const PluginCall& c) -> runtime::Awaitable<json> {
    // Readiness belongs to one page, so the view's id is passed on and not the window's label.
    if (hooks.ready) hooks.ready(c.view_id);
    co_return nullptr;
  };
}

// Serves both inner_size and outer_size in the table, so the two give the same numbers.
json window_size(window::WindowSystem& ws, const std::string& l) {
  auto s = ws.outer_size(l);
  return {{"width", s.width}, {"height", s.height}};
}

json window_position(window::WindowSystem& ws, const std::string& l) {
  auto p = ws.outer_position(l);
  return {{"x", p.x}, {"y", p.y}};
}

// Taken from the window's specification, not asked of the live window.
json window_title(window::WindowSystem&, const std::string& l) {
  if (l == window::kMain) return window::main_window_spec().title;
  return window::secondary_window_spec(l).title;
}

json start_dragging(window::WindowSystem& ws, const std::string& l) {
  ws.start_dragging(l);
  return nullptr;
}

json hide_window(window::WindowSystem& ws, const std::string& l) {
  ws.hide(l);
  return nullptr;
}

// A close goes through the close-request rule (main and dashboard hide); destroy does not.
json close_window(window::WindowSystem& ws, const std::string& l) {
  if (!window::handle_close_request(ws, l)) ws.destroy(l);
  return nullptr;
}

json destroy_window(window::WindowSystem& ws, const std::string& l) {
  ws.destroy(l);
  return nullptr;
}

runtime::Awaitable<json> exit_process(const PluginCall& c) {
  int code = 0;
  // A missing code, or one that is not an integer, leaves 0.
  if (c.args.contains("code") && c.args["code"].is_number_integer()) code = c.args["code"].get<int>();
  c.app->shell().exit(code);
  co_return nullptr;
}

runtime::Awaitable<json> restart_process(const PluginCall& c) {
  c.app->shell().restart();
  co_return nullptr;
}

runtime::Awaitable<json> open_url(const PluginCall& c) {
  os::open_with_system(arg_string(c.args, "url"));
  co_return nullptr;
}

// Shows the file in the file manager (the folder that holds it when none answers); only files
// the page may read (inside the recordings folder) can be revealed.
runtime::Awaitable<json> reveal_item_in_dir(const PluginCall& c) {
  // Throws for a path outside the recordings folder, before any file manager is started.
  auto file = resolve_in_scope(core::paths::recordings_dir(c.app->app_data_dir()), arg_string(c.args, "path"));
  // Runs on a blocking thread, so that waiting for the file manager does not hold up the runtime's
  // other coroutines.
  auto reveal = c.app->runtime().spawn_blocking([f = file.string()] { os::reveal_in_file_manager(f); });
  co_await std::move(reveal);
  co_return nullptr;
}

runtime::Awaitable<json> enable_autostart(const PluginCall&) {
  ::window::autostart::enable();
  co_return nullptr;
}

runtime::Awaitable<json> disable_autostart(const PluginCall&) {
  ::window::autostart::disable();
  co_return nullptr;
}

runtime::Awaitable<json> autostart_enabled(const PluginCall&) { co_return ::window::autostart::is_enabled(); }

struct DefaultPlugin {
  const char* plugin;
  const char* command;
  PluginHandler handler;
};

// The shell's own plug-in operations, one row each.
std::vector<DefaultPlugin> default_plugins(const Bridge::Hooks& hooks) {
  using WS = window::WindowSystem;
  using L = const std::string&;
  // A new row is not enough to make an operation callable: call asks check_permission about the
  // plug-in and command before it looks here.
  return {
      {"app", "version", constant(kVersion)},
      {"app", "name", constant(kProductName)},
      {"app", "identifier", constant(core::paths::kIdentifier)},
      {"app", "bundle_type", constant("deb")},
      {"app", "shell_version", constant("ostrel-shell " + std::string(kVersion))},

      {"event", "listen", nothing},
      {"event", "unlisten", nothing},
      {"event", "emit", emit_event},
      {"event", "emit_to", emit_event_to(hooks)},
      {"event", "ready", page_ready(hooks)},

      {"window", "is_visible", on_own_window([](WS& ws, L l) -> json { return ws.is_visible(l); })},
      // The calling page's window has the input focus while it runs script.
      {"window", "is_focused", on_own_window([](WS&, L) -> json { return true; })},
      {"window", "inner_size", on_own_window(window_size)},
      {"window", "outer_size", on_own_window(window_size)},
      {"window", "inner_position", on_own_window(window_position)},
      {"window", "outer_position", on_own_window(window_position)},
      {"window", "current_monitor", on_own_window([](WS& ws, L l) { return monitor_json(ws.current_monitor(l)); })},
      {"window", "primary_monitor", on_own_window([](WS& ws, L) { return monitor_json(ws.primary_monitor()); })},
      {"window", "scale_factor", on_own_window([](WS& ws, L l) -> json {
         auto m = ws.current_monitor(l);
         // Falls back to 1.0 when no monitor is known for the window.
         return m ? m->scale : 1.0;
       })},
      {"window", "title", on_own_window(window_title)},
      {"window", "start_dragging", on_own_window(start_dragging)},
      {"window", "hide", on_own_window(hide_window)},
      {"window", "close", on_own_window(close_window)},
      {"window", "destroy", on_own_window(destroy_window)},

      {"process", "exit", exit_process},
      {"process", "restart", restart_process},

      {"opener", "open_url", open_url},
      {"opener", "reveal_item_in_dir", reveal_item_in_dir},

      {"autostart", "enable", enable_autostart},
      {"autostart", "disable", disable_autostart},
      {"autostart", "is_enabled", autostart_enabled},
  };
}

}  // namespace

bool valid_event_name(const std::string& name) {
  if (name.empty()) return false;
  // The character is unsigned because isalnum is undefined for negative values, which the bytes of
  // non-ASCII text can be where char is signed.
  for (unsigned char c : name)
    if (!(std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  return true;
}

// The path {"args", "a", "b"} names argument `a` and duplicate field `b`; {"args", "a"} names `a`
// in both places. {"cmd"}, or "args" itself repeated, has fewer than two steps below the call and
// gives the malformed form.
dispatch::Reply Bridge::duplicate_key_reply(const std::string& cmd, const core::KeyPath& path) {
  const std::string field = "duplicate field `" + (path.empty() ? std::string() : path.back()) + "`";
  if (path.size() >= 2 && path[0] == "args")
    return dispatch::Reply::failure("invalid args `" + path[1] + "` for command `" + cmd + "`: " + field);
  return dispatch::Reply::failure("Malformed command call: " + field);
}

std::string Bridge::reply_text(dispatch::Reply r) {
  if (r.ok && !r.value_text.empty()) {
    // The body wrote its result itself; the frame goes around it in place.
    constexpr std::string_view head = R"({"ok":true,"value":)";
    // The text is moved and framed without being parsed or dumped again, which matters for large
    // answers. Nothing here checks it, so the command must have written valid JSON.
    std::string out = std::move(r.value_text);
    out.insert(0, head);
    out += '}';
    return out;
  }
  json j = r.ok ? json{{"ok", true}, {"value", std::move(r.value)}} : json{{"ok", false}, {"error", std::move(r.error)}};
  // Invalid UTF-8 becomes the replacement character; with the default handler dump would throw and
  // the page would get no answer.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

Bridge::Bridge(core::AppHandle app, std::shared_ptr<dispatch::Dispatcher> dispatcher, Hooks hooks)
    : app_(std::move(app)), dispatcher_(std::move(dispatcher)), hooks_(std::move(hooks)) {
  // Runs once the members are built, since the event handlers take copies of hooks_.
  install_default_plugins();
}

void Bridge::on_plugin(const std::string& plugin, const std::string& command, PluginHandler h) {
  std::lock_guard l(m_);
  // Keys look like "window|hide", the same form that call builds for its lookup.
  plugins_[plugin + "|" + command] = std::move(h);
}

void Bridge::call(const std::string& label, bool own_origin, const std::string& view_id, const std::string& cmd,
                  json args, dispatch::Responder respond) {
  if (!own_origin) {
    bridge_log()->warn("Refused {} from a page that is not the application's own (window {})", core::log_text(cmd), label);
    respond(dispatch::Reply::failure("Commands are only available to the application's own page"));
    return;
  }
  // Handlers and commands that expect an object then see an empty one when the page sends no
  // arguments.
  if (args.is_null()) args = json::object();
  constexpr std::string_view prefix = "plugin:";
  if (cmd.rfind(prefix, 0) != 0) {
    dispatcher_->dispatch_or_reject({cmd, std::move(args), label, std::move(respond)});
    return;
  }
  const auto bar = cmd.find('|');
  // For "plugin:window|hide" the prefix is 7 long and the bar stands at 13, which gives "window"
  // (6 characters) and "hide". Without a bar both parts stay empty.
  const std::string plugin = cmd.substr(prefix.size(), bar == std::string::npos ? 0 : bar - prefix.size());
  const std::string command = bar == std::string::npos ? "" : cmd.substr(bar + 1);
  // Asked before the lookup, so a refused operation gets the refusal whether or not a handler is
  // installed.
  if (auto refusal = check_permission(label, true, plugin, command, args)) {
    respond(dispatch::Reply::failure(*refusal));
    return;
  }
  PluginHandler h;
  {
    std::lock_guard l(m_);
    auto it = plugins_.find(plugin + "|" + command);
    // Copied under the lock and run after it is released, so on_plugin may replace the entry while
    // an earlier call is still running the old handler.
    if (it != plugins_.end()) h = it->second;
  }
  if (!h) {
    respond(dispatch::Reply::failure(cmd + " is not available in this build"));
    return;
  }
  // Handlers take the call by reference and may suspend; the coroutine shares ownership so that
  // the reference outlives this function.
  auto c = std::make_shared<const PluginCall>(PluginCall{app_, label, view_id, std::move(args)});
  app_->runtime().spawn([h, c, respond]() -> runtime::Awaitable<void> {
    try {
      json v = co_await h(*c);
      respond(dispatch::Reply::success(std::move(v)));
    } catch (const std::exception& e) {
      respond(dispatch::Reply::failure(core::error_text(e)));
    }
  });
}

void Bridge::install_default_plugins() {
  for (auto& p : default_plugins(hooks_)) on_plugin(p.plugin, p.command, std::move(p.handler));
}

}  // namespace shell
