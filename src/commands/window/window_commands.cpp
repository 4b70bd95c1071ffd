// The page's window commands: the synchronous geometry commands run on the main thread inside the
// call; the asynchronous ones carry their window operations over to it.
#include "commands/window/window_commands.h"

#include "core/log.h"
#include "dispatch/dispatch.h"
#include "state/app_state.h"
#include "window/window.h"

namespace commands::window {

namespace {

using core::json;
using dispatch::Args;
using dispatch::AsyncBody;
using dispatch::SyncBody;

const auto& log() { return core::module_logger<"window">(); }

using dispatch::Command;
using dispatch::AsyncHandler;
using dispatch::SyncHandler;
using ::window::get_notch_info;
using ::window::has_notch;
using ::window::kMain;
using ::window::on_main;
using ::window::open_or_focus;
using ::window::open_settings_window;
using ::window::set_content_protected;
using ::window::set_notch_expanded;
using ::window::set_notch_mode;
using ::window::set_window_height;
using ::window::set_window_width;
using ::window::windows;
using ::window::WindowSystem;
using Windows = std::shared_ptr<WindowSystem>;

// A synchronous command over the window system; `f` decodes and returns the command's body.
SyncHandler on_windows(SyncBody (*f)(const Args&, Windows)) {
  // The window system is looked up when a command arrives, so building the table needs neither an
  // app nor a window.
  return [f](const Args& a) -> SyncBody { return f(a, windows(a.app())); };
}

// An asynchronous command whose whole body is one main-thread operation.
AsyncHandler on_main_thread(json (*op)(WindowSystem&)) {
  return [op](const Args& a) -> AsyncBody {
    auto app = a.app();
    auto ws = windows(app);
    return [app, ws, op]() -> runtime::Awaitable<json> {
      // `fn` shares ownership of the window system, so the reference given to `op` stays valid
      // while it runs. The captures live in the lambda object and not in the coroutine, so whoever
      // runs the body keeps it alive until the awaitable is done.
      auto fn = [ws, op]() -> json { return op(*ws); };
      co_return co_await on_main(app, fn);
    };
  };
}

// The label is fixed when the table is built, so the page cannot choose it, and the commands built
// here differ only in that string.
AsyncHandler open_window(std::string label) {
  return [label](const Args& a) -> AsyncBody {
    auto app = a.app();
    auto ws = windows(app);
    return [app, ws, label]() -> runtime::Awaitable<json> {
      auto fn = [ws, label]() -> json {
        open_or_focus(*ws, label);
        return nullptr;
      };
      co_return co_await on_main(app, fn);
    };
  };
}

// The window to resize is the one named by the call itself, not by an argument. Both values are
// read before the body exists, so the body holds copies and never touches `a`.
SyncBody set_height(const Args& a, Windows ws) {
  auto h = a.get<std::uint32_t>("height");
  auto label = a.window();
  return [=]() -> json {
    set_window_height(*ws, label, h);
    return nullptr;
  };
}

SyncBody set_width(const Args& a, Windows ws) {
  auto w = a.get<std::uint32_t>("width");
  auto label = a.window();
  return [=]() -> json {
    set_window_width(*ws, label, w);
    return nullptr;
  };
}

// Takes no label, unlike the size commands: the mode goes to the window system whichever window
// made the call.
SyncBody set_notch(const Args& a, Windows ws) {
  auto on = a.get<bool>("enabled");
  return [=]() -> json {
    set_notch_mode(*ws, on);
    return nullptr;
  };
}

SyncBody set_expanded(const Args& a, Windows ws) {
  auto on = a.get<bool>("expanded");
  return [=]() -> json {
    set_notch_expanded(*ws, on);
    return nullptr;
  };
}

SyncBody notch_present(const Args&, Windows ws) {
  return [=]() -> json { return has_notch(*ws); };
}

SyncBody notch_info(const Args&, Windows ws) {
  // Going through text turns whatever JSON type `to_json` yields into this module's `json`.
  return [=]() -> json { return json::parse(to_json(get_notch_info(*ws)).dump()); };
}

// Awaits `open_settings_window` directly instead of wrapping a plain function in `on_main` as
// `open_window` does; the page gets null once it finishes.
AsyncBody open_settings(const Args& a) {
  auto app = a.app();
  return [app]() -> runtime::Awaitable<json> {
    co_await open_settings_window(app);
    co_return nullptr;
  };
}

// Hides the window and does not destroy it. With no transcript window the command still succeeds
// with null.
json close_transcript(WindowSystem& ws) {
  if (ws.exists("transcript")) ws.hide("transcript");
  return nullptr;
}

json hide_main(WindowSystem& ws) {
  if (!ws.exists(kMain)) return nullptr;
  ws.hide(kMain);
  log()->info("[Window] Main window hidden");
  return nullptr;
}

json show_main(WindowSystem& ws) {
  if (!ws.exists(kMain)) return nullptr;
  ws.show(kMain);
  // Focus follows show, because a window that is not on screen cannot take it.
  ws.focus(kMain);
  log()->info("[Window] Main window shown");
  return nullptr;
}

// Returns the visibility after the call: a visible window gives false, a hidden one true, a
// missing one false. The check and the change are one main-thread operation, so no other
// main-thread work comes between them.
json toggle_main(WindowSystem& ws) {
  if (!ws.exists(kMain)) return false;
  if (ws.is_visible(kMain)) {
    ws.hide(kMain);
    log()->info("[Window] Main window hidden (toggle)");
    return false;
  }
  ws.show(kMain);
  ws.focus(kMain);
  log()->info("[Window] Main window shown (toggle)");
  return true;
}

// The existence test comes first so that `is_visible` is asked only about a window that is there;
// a missing one counts as not visible.
json main_visible(WindowSystem& ws) { return ws.exists(kMain) && ws.is_visible(kMain); }

json tray_available(WindowSystem& ws) { return ws.tray_visible(); }

// X11 cannot keep windows out of screen captures, so protection is reported as it really is.
json content_protected(WindowSystem& ws) { return ws.content_protection_supported(); }

// Written out because `on_main_thread` takes a plain function pointer, which cannot carry the
// decoded flag.
AsyncBody set_protected(const Args& a) {
  auto app = a.app();
  auto ws = windows(app);
  auto on = a.get<bool>("protected");
  return [app, ws, on]() -> runtime::Awaitable<json> {
    auto fn = [ws, on] { set_content_protected(*ws, on); };
    co_await on_main(app, fn);
    co_return nullptr;
  };
}

// Needs no main-thread step, only the state lock. `set_menu_bar_mode` holds that lock to its end,
// so a read made meanwhile waits until the window has been dealt with too.
AsyncBody get_menu_bar_mode(const Args& a) {
  auto st = a.inject<state::StateMutex>("state");
  return [st]() -> runtime::Awaitable<json> {
    auto g = co_await st->lock();
    co_return g->menu_bar_mode->get();
  };
}

AsyncBody set_menu_bar_mode(const Args& a) {
  auto app = a.app();
  auto st = a.inject<state::StateMutex>("state");
  auto on = a.get<bool>("enabled");
  return [app, st, on]() -> runtime::Awaitable<json> {
    log()->info("[MenuBarMode] Setting menu bar mode to: {}", on);
    // Held until the coroutine ends, across the wait for the main thread as well, so `fn` below
    // must not wait for this lock: each would wait for the other.
    auto g = co_await st->lock();
    g->menu_bar_mode->set(on);
    std::shared_ptr<core::settings::Store> store;
    try {
      store = app->stores().open();
    } catch (const std::exception& e) {
      // The prefix tells the page which step failed; neither the save nor the window change runs
      // after this.
      throw core::Error(std::string("Failed to get settings store: ") + e.what());
    }
    store->set("menu_bar_mode", on);
    store->save();
    // Mode on with no meeting gives true and hides the window; mode off gives false and shows it.
    // Mode on during a meeting also gives false, and the next line then leaves the window as it
    // is, with the setting already saved.
    const bool hide = on && !g->meeting_active->get();
    if (on && !hide) co_return nullptr;
    // Null when no window system is registered; the setting is kept and only the window step is
    // skipped.
    auto ws = app->try_state<WindowSystem>();
    if (ws) {
      auto fn = [ws, hide] {
        // Tested inside `fn`, on the main thread, because the window may go away before the
        // operation gets its turn.
        if (!ws->exists(kMain)) return;
        if (hide)
          ws->hide(kMain);
        else
          ws->show(kMain);
      };
      try {
        co_await on_main(app, fn);
      } catch (const std::exception&) {
        // The window is gone or the main loop has stopped: nothing is left to show or hide.
      }
    }
    if (hide)
      log()->info("[MenuBarMode] Hiding window (no active meeting)");
    else
      log()->info("[MenuBarMode] Showing window (menu bar mode disabled)");
    co_return nullptr;
  };
}

}  // namespace

// The strings are the names the page calls, so changing one breaks its callers. Handlers that
// decode arguments, use the shared state or await something of their own are passed directly, as
// they already have the asynchronous handler's shape; the others go through the wrappers above.
dispatch::CommandTable window_commands() {
  return {
      Command::sync("set_window_height", on_windows(set_height)),
      Command::sync("set_window_width", on_windows(set_width)),
      Command::sync("set_notch_mode", on_windows(set_notch)),
      Command::sync("set_notch_expanded", on_windows(set_expanded)),
      Command::sync("has_notch", on_windows(notch_present)),
      Command::sync("get_notch_info", on_windows(notch_info)),
      Command::async("open_dashboard_window", open_window("dashboard")),
      Command::async("open_notes_window", open_window("notes")),
      Command::async("open_recordings_window", open_window("recordings")),
      Command::async("open_transcript_window", open_window("transcript")),
      Command::async("open_setup_window", open_window("setup")),
      Command::async("open_settings_window", open_settings),
      Command::async("close_transcript_window", on_main_thread(close_transcript)),
      Command::async("hide_main_window", on_main_thread(hide_main)),
      Command::async("show_main_window", on_main_thread(show_main)),
      Command::async("toggle_main_window", on_main_thread(toggle_main)),
      Command::async("is_main_window_visible", on_main_thread(main_visible)),
      Command::async("is_tray_available", on_main_thread(tray_available)),
      Command::async("get_content_protected", on_main_thread(content_protected)),
      Command::async("set_content_protected", set_protected),
      Command::async("get_menu_bar_mode", get_menu_bar_mode),
      Command::async("set_menu_bar_mode", set_menu_bar_mode),
  };
}

}  // namespace commands::window
