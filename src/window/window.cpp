#include "window/window.h"

#include "core/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>

namespace window {

namespace {

const auto& log() { return core::module_logger<"window">(); }

constexpr double kBarWidth = 350, kBarHeight = 60;
constexpr double kBarTopOffset = 60;  // logical pixels, whatever the monitor's scale
// Kept free between the bar and a window placed beside it.
constexpr double kBarGap = 8;
constexpr double kNotchHeight = 38, kNotchExpandedHeight = 190;

// Runs a windowing step, prefixing its failure text.
template <class F>
auto step(const char* prefix, F f) {
  try {
    return f();
  } catch (const std::exception& e) {
    throw core::Error(prefix + std::string(e.what()));
  }
}

void require_main(WindowSystem& ws) {
  if (!ws.exists(kMain)) throw core::Error("Main window not found");
}

// Sizes and places the notch bar at the top edge, centred on the main screen.
std::pair<double, double> place_notch_bar(WindowSystem& ws, bool expanded) {
  const auto n = get_notch_info(ws);
  double width, height;
  if (expanded) {
    width = n.has_notch ? n.notch_width + 440 : 640;
    height = kNotchExpandedHeight;
  } else {
    width = n.has_notch ? n.notch_width + 140 : 300;
    height = kNotchHeight;
  }
  step("Failed to resize window: ", [&] { ws.set_size(kMain, width, height); });
  step("Failed to position window: ", [&] { ws.set_position(kMain, (n.screen_width - width) * 0.5, 0); });
  return {width, n.notch_width};
}

// A rectangle in logical pixels.
struct Box {
  double x = 0, y = 0, w = 0, h = 0;
  double right() const { return x + w; }
  double bottom() const { return y + h; }
  bool overlaps(const Box& o) const { return x < o.right() && o.x < right() && y < o.bottom() && o.y < bottom(); }
};

Box logical(const PhysicalRect& r, double scale) {
  return {r.x / scale, r.y / scale, r.width / scale, r.height / scale};
}

// Where the bar reaches while it is shown, on the monitor it is on: its frame, widened about its
// centre to the floating bar's full width, since a collapsed bar grows back to it under the pointer.
std::optional<Box> shown_bar(WindowSystem& ws, const Monitor& m) {
  if (!ws.exists(kMain) || !ws.is_visible(kMain)) return std::nullopt;
  const auto pos = ws.outer_position(kMain);
  const auto size = ws.outer_size(kMain);
  Box bar = logical({pos.x, pos.y, size.width, size.height}, m.scale);
  if (bar.w < kBarWidth) bar.x -= (kBarWidth - bar.w) / 2, bar.w = kBarWidth;
  return bar;
}

// The parts of `area` beside `bar`, in the order they are preferred: below, above, right, left.
std::vector<Box> free_bands(const Box& area, const Box& bar) {
  std::vector<Box> out;
  auto add = [&](double x, double y, double right, double bottom) {
    if (right > x && bottom > y) out.push_back({x, y, right - x, bottom - y});
  };
  add(area.x, bar.bottom() + kBarGap, area.right(), area.bottom());
  add(area.x, area.y, area.right(), bar.y - kBarGap);
  add(bar.right() + kBarGap, area.y, area.right(), area.bottom());
  add(area.x, area.y, bar.x - kBarGap, area.bottom());
  return out;
}

}  // namespace

WindowSpec fit_to_screen(WindowSystem& ws, WindowSpec spec) {
  if (!spec.centered || spec.position) return spec;
  auto monitor = ws.exists(kMain) ? ws.current_monitor(kMain) : std::nullopt;
  if (!monitor) monitor = ws.primary_monitor();
  if (!monitor || monitor->scale <= 0) return spec;
  const double scale = monitor->scale;
  const Box area = logical(
      monitor->work_area.value_or(PhysicalRect{monitor->x, monitor->y, monitor->width, monitor->height}), scale);
  if (area.w <= 0 || area.h <= 0) return spec;
  const auto frame = ws.frame_extents(spec);
  const double fw = frame.left + frame.right, fh = frame.top + frame.bottom;
  // The window's frame, centred on the work area and no larger than it.
  const double outer_w = spec.width + fw, outer_h = spec.height + fh;
  auto centred_in = [&](const Box& b) {
    const double w = std::min(outer_w, b.w), h = std::min(outer_h, b.h);
    return Box{b.x + (b.w - w) / 2, b.y + (b.h - h) / 2, w, h};
  };
  Box place = centred_in(area);
  const auto bar = shown_bar(ws, *monitor);
  if (bar)
    log()->debug("[Window] Fitting '{}' beside the bar at {},{} ({}x{})", spec.label, bar->x, bar->y, bar->w, bar->h);
  if (bar && bar->overlaps(place)) {
    // The first band that takes the whole window, else the first that takes its minimum size,
    // else the one that keeps the most of it.
    const double min_w = (spec.min_size ? spec.min_size->first : spec.width) + fw;
    const double min_h = (spec.min_size ? spec.min_size->second : spec.height) + fh;
    std::optional<Box> whole, minimal, most;
    for (const auto& band : free_bands(area, *bar)) {
      const Box b = centred_in(band);
      if (!whole && b.w >= outer_w && b.h >= outer_h) whole = b;
      if (!minimal && b.w >= min_w && b.h >= min_h) minimal = b;
      if (!most || b.w * b.h > most->w * most->h) most = b;
    }
    if (auto best = whole ? whole : minimal ? minimal : most) place = *best;
  }
  spec.width = std::max(1.0, std::floor(place.w - fw));
  spec.height = std::max(1.0, std::floor(place.h - fh));
  if (spec.min_size) {
    spec.min_size->first = std::min(spec.min_size->first, spec.width);
    spec.min_size->second = std::min(spec.min_size->second, spec.height);
  }
  spec.position = {{std::round(place.x), std::round(place.y)}};
  return spec;
}

core::ojson to_json(const NotchInfo& n) {
  core::ojson j;
  j["has_notch"] = n.has_notch;
  j["notch_height"] = n.notch_height;
  j["notch_width"] = n.notch_width;
  j["screen_width"] = n.screen_width;
  j["left_area_width"] = n.left_area_width;
  j["right_area_width"] = n.right_area_width;
  return j;
}

WindowSpec main_window_spec() {
  WindowSpec s;
  s.label = kMain;
  s.title = "Recorder";
  s.width = kBarWidth;
  s.height = kBarHeight;
  s.resizable = false;
  s.decorations = false;
  s.transparent = true;
  s.shadow = false;
  s.always_on_top = true;
  s.all_workspaces = true;
  s.skip_taskbar = true;
  s.visible = true;
  s.focused = false;
  // Asked for, but X11 cannot keep a window out of captures; the shell says so in its log.
  s.content_protected = true;
  return s;
}

WindowSpec secondary_window_spec(const std::string& label) {
  WindowSpec s;
  s.label = label;
  s.centered = true;
  if (label == "dashboard") {
    s.title = "Recorder";
    s.width = 900, s.height = 650, s.min_size = {{700, 500}};
    s.hidden_title = true;
  } else if (label == "notes" || label == "recordings" || label == "transcript") {
    s.title = label == "notes" ? "Ostrel - Notes" : label == "recordings" ? "Ostrel - Recent Recordings" : "Ostrel - Live Transcript";
    s.width = 900, s.height = 700, s.min_size = {{800, 600}};
  } else if (label == "setup") {
    s.title = "Ostrel - Setup";
    s.width = 500, s.height = 680, s.min_size = {{400, 500}};
    s.resizable = false;
    // The page's header is the only title bar: it drags the window and has its close button (and
    // Escape closes it too). Opaque, so that it never shows a black backdrop without a compositor.
    s.decorations = false;
    s.transparent = false;
  } else {
    throw core::Error("No window is declared for the label " + label);
  }
  return s;
}

const std::vector<std::string>& content_protection_labels() {
  static const std::vector<std::string> l = {"main", "dashboard", "transcript", "notes", "recordings", "setup"};
  return l;
}

void setup_main_window(WindowSystem& ws) {
  if (!ws.exists(kMain)) throw core::Error("No window found");
  position_window_top_center(ws, kMain);
}

void position_window_top_center(WindowSystem& ws, const std::string& label) {
  auto monitor = ws.primary_monitor();
  if (!monitor) return;
  const auto size = ws.outer_size(label);
  const int x = (monitor->width - size.width) / 2;
  ws.set_physical_position(label, x, static_cast<int>(std::lround(kBarTopOffset * monitor->scale)));
}

bool has_notch(WindowSystem& ws) {
  auto s = ws.main_screen();
  return s && s->top_inset > 0;
}

NotchInfo get_notch_info(WindowSystem& ws) {
  auto s = ws.main_screen();
  NotchInfo n;
  if (!s) return n;
  n.screen_width = s->width;
  if (s->top_inset > 0) {
    n.has_notch = true;
    n.notch_height = s->top_inset;
    n.left_area_width = s->left_area;
    n.right_area_width = s->right_area;
    n.notch_width = s->width - s->left_area - s->right_area;
    log()->info("[Notch] Detected: height={}, notch_width={}, left_area={}, right_area={}, screen={}", n.notch_height,
                n.notch_width, n.left_area_width, n.right_area_width, n.screen_width);
  } else {
    log()->info("[Notch] No notch detected on this display");
  }
  return n;
}

void set_notch_mode(WindowSystem& ws, bool enabled) {
  require_main(ws);
  if (enabled) {
    auto [width, notch] = place_notch_bar(ws, false);
    set_window_level_above_menu_bar(ws, kMain, true);
    log()->info("[Notch] Enabled notch mode: {}x{} centered at top (notch={})", width, kNotchHeight, notch);
  } else {
    set_window_level_above_menu_bar(ws, kMain, false);
    step("Failed to resize window: ", [&] { ws.set_size(kMain, kBarWidth, kBarHeight); });
    step("Failed to position window: ", [&] { position_window_top_center(ws, kMain); });
    log()->info("[Notch] Disabled notch mode, restored to floating bar");
  }
}

void set_notch_expanded(WindowSystem& ws, bool expanded) {
  require_main(ws);
  auto [width, notch] = place_notch_bar(ws, expanded);
  (void)notch;
  log()->info("[Notch] Set expanded={}, size={}x{}", expanded, width, expanded ? kNotchExpandedHeight : kNotchHeight);
}

void set_window_level_above_menu_bar(WindowSystem& ws, const std::string& label, bool above) {
  // The operation has no error result: a window that cannot take the level keeps its own.
  try {
    if (above) {
      ws.set_level(label, Level::AboveMenuBar);
      ws.set_all_workspaces(label, true);
      log()->info("[Notch] Set window to stay above other windows on all workspaces (above menu bar)");
    } else {
      ws.set_level(label, Level::Floating);
      // The floating bar is on every workspace by its configuration: leaving notch mode keeps it
      // there rather than leaving it behind on one.
      ws.set_all_workspaces(label, label == kMain && main_window_spec().all_workspaces);
      log()->info("[Notch] Restored window to normal floating level");
    }
  } catch (const std::exception& e) {
    log()->warn("[Notch] Could not change the window level: {}", e.what());
  }
}

void set_window_width(WindowSystem& ws, const std::string& label, std::uint32_t width) {
  const auto pos = step("Failed to get window position: ", [&] { return ws.outer_position(label); });
  const auto before = step("Failed to get window position: ", [&] { return ws.outer_size(label); });
  step("Failed to resize window: ", [&] { ws.set_size(label, width, kBarHeight); });
  const auto after = step("Failed to get window position: ", [&] { return ws.outer_size(label); });
  const std::int64_t x = pos.x + (static_cast<std::int64_t>(before.width) - after.width) / 2;
  step("Failed to reposition window: ", [&] { ws.set_physical_position(label, static_cast<int>(x), pos.y); });
}

void set_window_height(WindowSystem& ws, const std::string& label, std::uint32_t height) {
  auto monitor = step("Failed to get monitor: ", [&] { return ws.current_monitor(label); });
  if (!monitor) throw core::Error("No monitor found");
  auto pos = step("Failed to get window position: ", [&] { return ws.outer_position(label); });
  step("Failed to resize window: ", [&] { ws.set_size(label, kBarWidth, height); });
  const std::int64_t h = height;
  std::int64_t x = pos.x + 350 > monitor->width ? monitor->width - 350 : pos.x;
  if (x < 0) x = 0;
  std::int64_t y = pos.y;
  if (pos.y + h > monitor->height) y = std::max<std::int64_t>(monitor->height - h, 0);
  step("Failed to reposition window: ",
       [&] { ws.set_physical_position(label, static_cast<int>(x), static_cast<int>(y)); });
}

void open_or_focus(WindowSystem& ws, const std::string& label) {
  if (ws.exists(label)) {
    ws.show(label);
    ws.focus(label);
    return;
  }
  ws.build(label == kMain ? main_window_spec() : secondary_window_spec(label));
}

void set_content_protected(WindowSystem& ws, bool on) {
  log()->info("[Window] Setting content protection to: {}", on);
  for (const auto& label : content_protection_labels()) {
    if (!ws.exists(label)) continue;
    try {
      ws.set_content_protected(label, on);
    } catch (const std::exception& e) {
      throw core::Error("Failed to set content protection on " + label + ": " + e.what());
    }
    log()->info("[Window] Set content protection={} on window: {}", on, label);
  }
}

bool handle_close_request(WindowSystem& ws, const std::string& label) {
  if (label != kMain && label != kDashboard) return false;
  log()->info("[Window] Close requested for '{}', hiding instead", label);
  try {
    ws.hide(label);
  } catch (const std::exception&) {
    // A window that is already gone has nothing to hide; the close stays handled.
  }
  return true;
}

runtime::Awaitable<void> open_dashboard_window(const core::AppHandle& app) {
  auto ws = windows(app);
  auto fn = [ws] { open_or_focus(*ws, kDashboard); };
  co_await on_main(app, fn);
}

runtime::Awaitable<void> open_settings_window(const core::AppHandle& app) {
  co_await open_dashboard_window(app);
  app->emit("open-settings-modal", nullptr);
}

std::shared_ptr<WindowSystem> windows(const core::AppHandle& app) {
  auto ws = app->try_state<WindowSystem>();
  if (!ws) throw core::Error("No window system is available");
  return ws;
}

}  // namespace window
