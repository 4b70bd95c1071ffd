// The window module: placement of the floating recorder bar "main" and its notch mode, the
// secondary windows with their open-or-focus rule, content protection and the close-request
// handler that hides "main" and "dashboard". Its commands are in commands/window.
#pragma once

#include "core/app.h"
#include "runtime/runtime.h"
#include "window/window_system.h"

#include <cstdint>
#include <string>
#include <vector>

namespace window {

// The main screen's notch geometry in logical pixels; the JSON keys keep this order.
struct NotchInfo {
  bool has_notch = false;
  double notch_height = 0;
  double notch_width = 0;
  double screen_width = 0;
  double left_area_width = 0;
  double right_area_width = 0;
};
core::ojson to_json(const NotchInfo& n);

inline constexpr const char* kMain = "main";
inline constexpr const char* kDashboard = "dashboard";

// The configured main window and the secondary windows built on demand.
WindowSpec main_window_spec();
// The spec of "dashboard", "notes", "recordings", "transcript" or "setup"; throws otherwise.
WindowSpec secondary_window_spec(const std::string& label);
// The windows whose content protection `set_content_protected` changes, in order.
const std::vector<std::string>& content_protection_labels();

// `spec` with its size and place fitted to the screen it opens on: the work area of the bar's
// monitor (the primary one without a bar) and, while the bar is shown, the part of that area the
// bar leaves free beside it, so that the bar covers none of the window. A window larger than that
// part is made smaller (its minimum size gives way too) and its page scrolls. Specs that are not
// centred come back unchanged.
WindowSpec fit_to_screen(WindowSystem& ws, WindowSpec spec);

// Main-thread operations; each throws core::Error with the failure text.
void setup_main_window(WindowSystem& ws);
void position_window_top_center(WindowSystem& ws, const std::string& label);
bool has_notch(WindowSystem& ws);
NotchInfo get_notch_info(WindowSystem& ws);
void set_notch_mode(WindowSystem& ws, bool enabled);
void set_notch_expanded(WindowSystem& ws, bool expanded);
void set_window_level_above_menu_bar(WindowSystem& ws, const std::string& label, bool above);
// Keeps the window's horizontal centre, so the bar collapses and grows about its middle.
void set_window_width(WindowSystem& ws, const std::string& label, std::uint32_t width);
void set_window_height(WindowSystem& ws, const std::string& label, std::uint32_t height);
// Open-or-focus: shows and focuses the window, building it from its spec when it does not exist.
void open_or_focus(WindowSystem& ws, const std::string& label);
void set_content_protected(WindowSystem& ws, bool on);
// The window-event handler's close request: true (close prevented, window hidden) for "main" and
// "dashboard"; false leaves the close to the shell.
bool handle_close_request(WindowSystem& ws, const std::string& label);

// Asynchronous forms, carried over to the main thread.
runtime::Awaitable<void> open_dashboard_window(const core::AppHandle& app);
runtime::Awaitable<void> open_settings_window(const core::AppHandle& app);

}  // namespace window
