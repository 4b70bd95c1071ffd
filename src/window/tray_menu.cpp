/*
 * Turns a click on a tray entry into a window change, an event for the app's listeners, or a call
 * on the shell. Entries that need the dashboard go through `open_dashboard_then`, which spawns a
 * task and sends any event once the opening attempt has ended. The other branches act directly in
 * the calling thread. The window system may be absent, so each use of it is guarded.
 */
#include "window/tray_menu.h"

#include "core/log.h"
#include "window/window.h"

namespace window {

namespace {

const auto& tray_log() { return core::module_logger<"tray">(); }

// Runs `after` once the dashboard has been opened or failed to open; errors are dropped.
template <class F>
void open_dashboard_then(const core::AppHandle& app, F after) {
  app->runtime().spawn([app, after]() -> runtime::Awaitable<void> {
    try {
      co_await open_dashboard_window(app);
    } catch (const std::exception&) {
      // `after` runs whether or not the dashboard opened.
    }
    // Stands outside the try block because C++ forbids `co_await` in a handler, and so that errors
    // from `after` are not swallowed with those of the opening.
    co_await after(app);
  });
}

}  // namespace

const std::vector<TrayEntry>& tray_entries() {
  // The ids are matched as plain strings in `on_tray_menu_event`, so renaming one here needs the
  // same change there. Order here is the order of the list.
  static const std::vector<TrayEntry> e = {
      {"toggle_window", "Show Recorder"},
      {"", ""},
      {"start_recording", "Start Recording"},
      {"recordings", "Recent Recordings"},
      {"settings", "Settings"},
      {"check_updates", "Check for Updates..."},
      {"", ""},
      {"close_window", "Close Window"},
      {"restart", "Restart"},
      {"quit", "Quit Completely"},
  };
  return e;
}

const char* toggle_window_text(bool bar_visible) { return bar_visible ? "Hide Ostrel" : "Show Recorder"; }

void update_tray_menu_text(const core::AppHandle& app, const std::string& id, const std::string& text) {
  tray_log()->debug("[Tray] Updating {} to '{}'", core::log_text(id), core::log_text(text));
  // Without a window system the change is only logged.
  if (auto ws = app->try_state<WindowSystem>()) ws->set_tray_text(id, text);
}

void on_tray_menu_event(const core::AppHandle& app, const std::string& id) {
  auto ws = app->try_state<WindowSystem>();
  auto quietly = [](auto f) {
    try {
      f();
    } catch (const std::exception&) {
      // A tray action on a window that is gone does nothing.
    }
  };
  if (id == "toggle_window") {
    tray_log()->info("[Tray] Toggle window clicked");
    if (!ws || !ws->exists(kMain)) return;
    bool visible = false;
    try {
      visible = ws->is_visible(kMain);
    } catch (const std::exception&) {
      // A main window that cannot be asked counts as hidden, so the click shows it.
    }
    if (visible) {
      quietly([&] { ws->hide(kMain); });
      update_tray_menu_text(app, id, toggle_window_text(false));
    } else {
      quietly([&] { ws->show(kMain); });
      // Wrapped separately from `show`, so a failure to show does not skip the focus attempt.
      quietly([&] { ws->focus(kMain); });
      update_tray_menu_text(app, id, toggle_window_text(true));
      app->emit("window-manually-shown", nullptr);
    }
  } else if (id == "start_recording") {
    tray_log()->info("[Tray] Start Recording clicked");
    app->emit("tray-start-recording", nullptr);
  } else if (id == "recordings") {
    tray_log()->info("[Tray] Recordings clicked");
    open_dashboard_then(app, [](const core::AppHandle&) -> runtime::Awaitable<void> { co_return; });
  } else if (id == "settings") {
    tray_log()->info("[Tray] Settings clicked");
    open_dashboard_then(app, [](const core::AppHandle& a) -> runtime::Awaitable<void> {
      a->emit("open-settings-modal", nullptr);
      // Makes the lambda a coroutine; without it the body would have no awaitable to return.
      co_return;
    });
  } else if (id == "check_updates") {
    tray_log()->info("[Tray] Check for Updates clicked");
    open_dashboard_then(app, [](const core::AppHandle& a) -> runtime::Awaitable<void> {
      // Puts 100 ms between the opening attempt and the event, a pause the "settings" entry does
      // not have.
      co_await runtime::sleep_for(std::chrono::milliseconds(100));
      a->emit("open-settings-modal", core::json{{"tab", "about"}, {"checkUpdates", true}});
    });
  } else if (id == "close_window") {
    tray_log()->info("[Tray] Close Window clicked");
    if (!ws) return;
    // Both windows are hidden, not destroyed, so they can be shown again. Each has its own guard,
    // so a failure on the first still lets the second be hidden.
    for (const char* label : {kMain, kDashboard})
      if (ws->exists(label)) quietly([&] { ws->hide(label); });
  } else if (id == "restart") {
    tray_log()->info("[Tray] Restart clicked");
    // Emitted ahead of the restart call, so the event is sent before the shell is asked to
    // restart.
    app->emit("app-restart", nullptr);
    app->shell().restart();
  } else if (id == "quit") {
    tray_log()->info("[Tray] Quit Completely clicked");
    app->shell().exit(0);
  }
}

}  // namespace window
