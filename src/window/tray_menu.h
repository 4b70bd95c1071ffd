// The tray menu's ten entries and what a click on each does. The GTK shell builds the indicator
// from `tray_entries()` and calls `on_tray_menu_event` on the main thread.
#pragma once

#include "core/app.h"

#include <string>
#include <vector>

namespace window {

struct TrayEntry {
  std::string id;    // empty for a separator
  std::string text;
};

inline constexpr const char* kTrayId = "main_tray";
inline constexpr const char* kTrayTooltip = "Ostrel Recorder";

const std::vector<TrayEntry>& tray_entries();

// Acts on a click of the entry `id`; unknown ids are ignored without a log line.
void on_tray_menu_event(const core::AppHandle& app, const std::string& id);

// The first entry's text while the recorder bar is shown or hidden: it names what a click does.
const char* toggle_window_text(bool bar_visible);

// Changes an entry's text through the window system (the tray's own menu); logs at debug level.
void update_tray_menu_text(const core::AppHandle& app, const std::string& id, const std::string& text);

}  // namespace window
