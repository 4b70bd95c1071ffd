// The page's window commands: the synchronous geometry commands run on the main thread inside the
// call; the asynchronous ones carry their window operations over to it.
#include "core/log.h"
#include "dispatch/dispatch.h"
#include "state/app_state.h"
#include "window/window.h"

namespace window {

namespace {

using core::json;
using dispatch::Args;
using dispatch::AsyncBody;
using dispatch::SyncBody;

// The logger is looked up once, on first use, and kept for the life of the process.
const auto& log() {
  static auto l = core::logger("window");
  return l;
}

// A synchronous command over the window system; `f` returns the command's JSON result.
template <class F>
void sync_cmd(dispatch::Dispatcher& d, const char* name, F f) {
  // `f` reads the arguments and returns the body to run. The handlers below capture copies in that
  // body, not the Args reference, so it does not depend on the Args object.
  d.on_sync(name, [f](const Args& a) -> SyncBody {
    auto ws = windows(a.app());
    return f(a, ws);
  });
}

// An asynchronous command whose whole body is one main-thread operation.
template <class F>
void main_cmd(dispatch::Dispatcher& d, const char* name, F op) {
  // The window system is looked up when the command arrives, and the body holds shared ownership
  // of it until the operation has run. The result of `op` on the main thread becomes the command's
  // result.
  d.on_async(name, [op](const Args& a) -> AsyncBody {
    auto app = a.app();
    auto ws = windows(app);
    return [app, ws, op]() -> runtime::Awaitable<json> {
      auto fn = [ws, op]() -> json { return op(*ws); };
      co_return co_await on_main(app, fn);
    };
  });
}

// The label is both the window's identity and the only difference between these commands, so a
// further window needs just one more registration with its label.
void open_cmd(dispatch::Dispatcher& d, const char* name, std::string label) {
  main_cmd(d, name, [label](WindowSystem& ws) -> json {
    open_or_focus(ws, label);
    return nullptr;
  });
}

}  // namespace

// Binds each command name to its handler. Names and argument keys are what callers use, so
// changing one here breaks them. Size commands act on the window that sent the call, while the
// main-window commands address kMain whoever calls.
void register_window_commands(dispatch::Dispatcher& d) {
  sync_cmd(d, "set_window_height", [](const Args& a, std::shared_ptr<WindowSystem> ws) -> SyncBody {
    auto h = a.get<std::uint32_t>("height");
    auto label = a.window();
    return [=]() -> json {
      set_window_height(*ws, label, h);
      return nullptr;
    };
  });
  sync_cmd(d, "set_window_width", [](const Args& a, std::shared_ptr<WindowSystem> ws) -> SyncBody {
    auto w = a.get<std::uint32_t>("width");
    auto label = a.window();
    return [=]() -> json {
      set_window_width(*ws, label, w);
      return nullptr;
    };
  });
  sync_cmd(d, "set_notch_mode", [](const Args& a, std::shared_ptr<WindowSystem> ws) -> SyncBody {
    auto on = a.get<bool>("enabled");
    return [=]() -> json {
      set_notch_mode(*ws, on);
      return nullptr;
    };
  });
  sync_cmd(d, "set_notch_expanded", [](const Args& a, std::shared_ptr<WindowSystem> ws) -> SyncBody {
    auto on = a.get<bool>("expanded");
    return [=]() -> json {
      set_notch_expanded(*ws, on);
      return nullptr;
    };
  });
  sync_cmd(d, "has_notch", [](const Args&, std::shared_ptr<WindowSystem> ws) -> SyncBody {
    return [=]() -> json { return has_notch(*ws); };
  });
  sync_cmd(d, "get_notch_info", [](const Args&, std::shared_ptr<WindowSystem> ws) -> SyncBody {
    // The notch information is written out as text and parsed again, which turns the result of
    // to_json into the JSON type that commands return.
    return [=]() -> json { return json::parse(to_json(get_notch_info(*ws)).dump()); };
  });

  open_cmd(d, "open_dashboard_window", "dashboard");
  open_cmd(d, "open_notes_window", "notes");
  open_cmd(d, "open_recordings_window", "recordings");
  open_cmd(d, "open_transcript_window", "transcript");
  open_cmd(d, "open_setup_window", "setup");
  // Not built with main_cmd because open_settings_window is itself awaited and takes the
  // application instead of a window system.
  d.on_async("open_settings_window", [](const Args& a) -> AsyncBody {
    auto app = a.app();
    return [app]() -> runtime::Awaitable<json> {
      co_await open_settings_window(app);
      co_return nullptr;
    };
  });
  // Hides the window and does not destroy it; without such a window the command still succeeds.
  main_cmd(d, "close_transcript_window", [](WindowSystem& ws) -> json {
    if (ws.exists("transcript")) ws.hide("transcript");
    return nullptr;
  });
  main_cmd(d, "hide_main_window", [](WindowSystem& ws) -> json {
    if (!ws.exists(kMain)) return nullptr;
    ws.hide(kMain);
    log()->info("[Window] Main window hidden");
    return nullptr;
  });
  main_cmd(d, "show_main_window", [](WindowSystem& ws) -> json {
    if (!ws.exists(kMain)) return nullptr;
    ws.show(kMain);
    ws.focus(kMain);
    log()->info("[Window] Main window shown");
    return nullptr;
  });
  // Returns the visibility after the call: true when the window was just shown, false when it was
  // hidden or does not exist.
  main_cmd(d, "toggle_main_window", [](WindowSystem& ws) -> json {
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
  });
  main_cmd(d, "is_main_window_visible", [](WindowSystem& ws) -> json {
    // Existence is tested first, so visibility is not asked of a window that is not there.
    return ws.exists(kMain) && ws.is_visible(kMain);
  });
  // X11 cannot keep windows out of screen captures, so protection is reported as it really is.
  main_cmd(d, "get_content_protected", [](WindowSystem& ws) -> json { return ws.content_protection_supported(); });
  d.on_async("set_content_protected", [](const Args& a) -> AsyncBody {
    auto app = a.app();
    auto ws = windows(app);
    // Read before the coroutine is created, since the body no longer has access to the arguments.
    auto on = a.get<bool>("protected");
    return [app, ws, on]() -> runtime::Awaitable<json> {
      auto fn = [ws, on] { set_content_protected(*ws, on); };
      co_await on_main(app, fn);
      co_return nullptr;
    };
  });

  d.on_async("get_menu_bar_mode", [](const Args& a) -> AsyncBody {
    auto st = a.inject<state::StateMutex>("state");
    return [st]() -> runtime::Awaitable<json> {
      auto g = co_await st->lock();
      co_return g->menu_bar_mode->get();
    };
  });
  // Changes the mode in the shared state, saves it to the settings store, then brings the main
  // window in line. Turning it on hides the window unless a meeting is active; turning it off
  // shows it.
  d.on_async("set_menu_bar_mode", [](const Args& a) -> AsyncBody {
    auto app = a.app();
    auto st = a.inject<state::StateMutex>("state");
    auto on = a.get<bool>("enabled");
    return [app, st, on]() -> runtime::Awaitable<json> {
      log()->info("[MenuBarMode] Setting menu bar mode to: {}", on);
      // The guard stays in scope to the end of the coroutine, so the mode is set and the meeting
      // flag is read under one lock.
      auto g = co_await st->lock();
      g->menu_bar_mode->set(on);
      std::shared_ptr<core::settings::Store> store;
      try {
        store = app->stores().open();
      } catch (const std::exception& e) {
        // Only the opening of the store gets this message; errors from setting or saving the value
        // keep their own text.
        throw core::Error(std::string("Failed to get settings store: ") + e.what());
      }
      store->set("menu_bar_mode", on);
      store->save();
      const bool hide = on && !g->meeting_active->get();
      // The mode is on and a meeting is active, so the window is left as it is. From here on,
      // `hide` false means that the mode was turned off.
      if (on && !hide) co_return nullptr;
      auto ws = app->try_state<WindowSystem>();
      // Without a registered window system there is nothing to show or hide, and the command still
      // succeeds because the setting has been saved.
      if (ws) {
        auto fn = [ws, hide] {
          // Checked on the main thread, right before use, as the window may have gone since the
          // command arrived.
          if (!ws->exists(kMain)) return;
          if (hide)
            ws->hide(kMain);
          else
            ws->show(kMain);
        };
        // The setting is already stored by now, so a failure to show or hide the window does not
        // fail the command.
        try {
          co_await on_main(app, fn);
        } catch (const std::exception&) {
        }
      }
      if (hide)
        log()->info("[MenuBarMode] Hiding window (no active meeting)");
      else
        log()->info("[MenuBarMode] Showing window (menu bar mode disabled)");
      co_return nullptr;
    };
  });
}

}  // namespace window
