/*
 * Imitates a desktop's windows in a map keyed by label and appends a JSON entry to a log for most
 * operations. The usual path is to lock `m_`, look the window up with `at`, call `record`, and
 * then change the entry, so a missing label or a failure planned through `fail` throws before the
 * window changes. `at` and `record` rely on the caller holding `m_`, which is not recursive, so a
 * public method must not be called while it is held. Sizes are kept in logical pixels and
 * positions in physical ones, with the monitor's scale (1.0 without a monitor) converting between
 * them.
 */
#include "window/fake_window_system.h"

#include "window/window.h"

#include <cmath>

namespace window {

void FakeWindowSystem::record(const std::string& op, const std::string& label, core::json extra) {
  // A planned failure is used up by the first matching call and leaves no log entry. The text is
  // copied out first because erasing the entry destroys it.
  auto f = failures_.find(op);
  if (f != failures_.end()) {
    auto text = f->second;
    failures_.erase(f);
    throw core::Error(text);
  }
  extra["op"] = op;
  if (!label.empty()) extra["label"] = label;
  log_.push_back(std::move(extra));
}

FakeWindowSystem::Window& FakeWindowSystem::at(const std::string& label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) throw core::Error("window not found");
  return it->second;
}

bool FakeWindowSystem::exists(const std::string& label) {
  std::lock_guard l(m_);
  return windows_.count(label) > 0;
}

std::vector<std::string> FakeWindowSystem::labels() {
  std::lock_guard l(m_);
  std::vector<std::string> out;
  for (auto& [k, v] : windows_) out.push_back(k);
  return out;
}

void FakeWindowSystem::build(const WindowSpec& spec) {
  std::lock_guard l(m_);
  // Checked ahead of `record`, so a duplicate label neither appears in the log nor uses up a
  // planned "build" failure.
  if (windows_.count(spec.label)) throw core::Error("a webview with label `" + spec.label + "` already exists");
  core::json built = {{"title", spec.title}, {"width", spec.width}, {"height", spec.height}};
  if (spec.position) built["position"] = {spec.position->first, spec.position->second};
  record("build", spec.label, built);
  Window w;
  w.spec = spec;
  w.visible = spec.visible;
  w.focused = spec.focused;
  w.width = spec.width;
  w.height = spec.height;
  w.all_workspaces = spec.all_workspaces;
  w.level = spec.always_on_top ? Level::Floating : Level::Normal;
  w.builds = 1;
  if (spec.position) {
    // The requested position is logical: at scale 1.5, a position of 100,40 is stored as 150,60.
    // Without one the window stays at 0,0.
    const double s = monitor ? monitor->scale : 1.0;
    w.x = static_cast<int>(std::lround(spec.position->first * s));
    w.y = static_cast<int>(std::lround(spec.position->second * s));
  }
  windows_[spec.label] = w;
}

void FakeWindowSystem::show(const std::string& label) {
  std::lock_guard l(m_);
  auto& w = at(label);
  record("show", label);
  w.visible = true;
}

void FakeWindowSystem::hide(const std::string& label) {
  std::lock_guard l(m_);
  auto& w = at(label);
  record("hide", label);
  w.visible = false;
  w.focused = false;
}

void FakeWindowSystem::focus(const std::string& label) {
  std::lock_guard l(m_);
  auto& w = at(label);
  record("focus", label);
  // Clearing comes before setting, since the loop covers this window too and would otherwise undo
  // its focus.
  for (auto& [k, v] : windows_) v.focused = false;
  w.focused = true;
}

bool FakeWindowSystem::is_visible(const std::string& label) {
  std::lock_guard l(m_);
  // Recorded before the lookup, unlike most operations, so asking about a missing window is logged
  // and then throws.
  record("is_visible", label);
  return at(label).visible;
}

void FakeWindowSystem::destroy(const std::string& label) {
  std::lock_guard l(m_);
  // Called only for its exception: erasing an unknown label from the map would succeed silently.
  at(label);
  record("destroy", label);
  windows_.erase(label);
}

void FakeWindowSystem::set_size(const std::string& label, double width, double height) {
  std::lock_guard l(m_);
  auto& w = at(label);
  record("set_size", label, {{"width", width}, {"height", height}});
  w.width = width;
  w.height = height;
}

void FakeWindowSystem::set_position(const std::string& label, double x, double y) {
  std::lock_guard l(m_);
  auto& w = at(label);
  record("set_position", label, {{"x", x}, {"y", y}});
  // The scale is applied at this moment, so changing `monitor` later leaves the stored position as
  // it is.
  const double s = monitor ? monitor->scale : 1.0;
  w.x = static_cast<int>(std::lround(x * s));
  w.y = static_cast<int>(std::lround(y * s));
}

void FakeWindowSystem::set_physical_position(const std::string& label, int x, int y) {
  std::lock_guard l(m_);
  auto& w = at(label);
  record("set_physical_position", label, {{"x", x}, {"y", y}});
  w.x = x;
  w.y = y;
}

PhysicalSize FakeWindowSystem::outer_size(const std::string& label) {
  std::lock_guard l(m_);
  auto& w = at(label);
  record("outer_size", label);
  const double s = monitor ? monitor->scale : 1.0;
  // Scaled on each read, so the result follows a later change of `monitor`. A 350x60 window at
  // scale 1.25 gives 437.5 and 75, returned as 438x75; `frame` is not added.
  return {static_cast<int>(std::lround(w.width * s)), static_cast<int>(std::lround(w.height * s))};
}

PhysicalPosition FakeWindowSystem::outer_position(const std::string& label) {
  std::lock_guard l(m_);
  auto& w = at(label);
  record("outer_position", label);
  return {w.x, w.y};
}

std::optional<Monitor> FakeWindowSystem::primary_monitor() {
  std::lock_guard l(m_);
  record("primary_monitor", "");
  return monitor;
}

std::optional<Monitor> FakeWindowSystem::current_monitor(const std::string& label) {
  std::lock_guard l(m_);
  at(label);
  record("current_monitor", label);
  return monitor;
}

std::optional<ScreenGeometry> FakeWindowSystem::main_screen() {
  std::lock_guard l(m_);
  return screen;
}

void FakeWindowSystem::set_level(const std::string& label, Level level) {
  std::lock_guard l(m_);
  auto& w = at(label);
  record("set_level", label, {{"level", level == Level::AboveMenuBar ? 27 : level == Level::Floating ? 3 : 0}});
  w.level = level;
}

void FakeWindowSystem::set_all_workspaces(const std::string& label, bool on) {
  std::lock_guard l(m_);
  auto& w = at(label);
  record("set_all_workspaces", label, {{"on", on}});
  w.all_workspaces = on;
}

void FakeWindowSystem::set_content_protected(const std::string& label, bool on) {
  std::lock_guard l(m_);
  auto& w = at(label);
  record("set_content_protected", label, {{"on", on}});
  // Comes after `record`, so a refused request still shows in the log. Turning protection off is
  // accepted even where it is unsupported.
  if (on && !protection_supported) throw core::Error("content protection is not available on this display server");
  w.content_protected = on;
}

void FakeWindowSystem::start_dragging(const std::string& label) {
  std::lock_guard l(m_);
  at(label);
  record("start_dragging", label);
}

void FakeWindowSystem::set_tray_text(const std::string& id, const std::string& text) {
  std::lock_guard l(m_);
  tray_texts_[id] = text;
  // The id is logged under "label"; no window of that name has to exist.
  record("set_tray_text", id, {{"text", text}});
}

std::string FakeWindowSystem::tray_text(const std::string& id) {
  std::lock_guard l(m_);
  auto it = tray_texts_.find(id);
  return it == tray_texts_.end() ? std::string() : it->second;
}

// The inner block releases `m_` before the handler runs, because the handler calls `hide`, which
// locks it again. A main or dashboard window therefore logs "close_requested" then "hide" and
// stays in the map; another label is destroyed.
void FakeWindowSystem::request_close(const std::string& label) {
  {
    std::lock_guard l(m_);
    at(label);
    record("close_requested", label);
  }
  if (!handle_close_request(*this, label)) destroy(label);
}

void FakeWindowSystem::fail(const std::string& op, const std::string& text) {
  std::lock_guard l(m_);
  // One text is held per operation, so a second call replaces the first. `op` must equal the name
  // given to `record`, such as "close_requested" for `request_close`.
  failures_[op] = text;
}

std::optional<FakeWindowSystem::Window> FakeWindowSystem::get(const std::string& label) {
  std::lock_guard l(m_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  // Returns a copy, so later operations do not alter what the caller holds.
  return it->second;
}

core::json FakeWindowSystem::log() {
  std::lock_guard l(m_);
  return log_;
}

void FakeWindowSystem::clear_sign_in_web_data(std::function<void(const std::string& error)> done) {
  std::string error;
  {
    std::lock_guard l(m_);
    try {
      record("clear_sign_in_web_data", "");
    } catch (const core::Error& e) {
      error = e.text();
    }
  }
  // Called after the lock is released, so the callback may use this object again. A planned
  // failure reaches it as text instead of being thrown.
  done(error);
}

}  // namespace window
