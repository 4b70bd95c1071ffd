// An in-memory window system that records every operation: the test bridge program serves its
// record, and tests set up monitors, screens and failures through it.
#pragma once

#include "window/window_system.h"

#include <map>
#include <mutex>

namespace window {

class FakeWindowSystem : public WindowSystem {
 public:
  struct Window {
    WindowSpec spec;
    bool visible = true;
    bool focused = false;
    double width = 0, height = 0;  // logical
    int x = 0, y = 0;              // physical
    Level level = Level::Normal;
    bool all_workspaces = false;
    bool content_protected = false;
    int builds = 0;
  };

  bool exists(const std::string& label) override;
  std::vector<std::string> labels() override;
  void build(const WindowSpec& spec) override;
  void show(const std::string& label) override;
  void hide(const std::string& label) override;
  void focus(const std::string& label) override;
  bool is_visible(const std::string& label) override;
  void destroy(const std::string& label) override;
  void set_size(const std::string& label, double width, double height) override;
  void set_position(const std::string& label, double x, double y) override;
  void set_physical_position(const std::string& label, int x, int y) override;
  PhysicalSize outer_size(const std::string& label) override;
  PhysicalPosition outer_position(const std::string& label) override;
  std::optional<Monitor> primary_monitor() override;
  std::optional<Monitor> current_monitor(const std::string& label) override;
  std::optional<ScreenGeometry> main_screen() override;
  void set_level(const std::string& label, Level level) override;
  void set_all_workspaces(const std::string& label, bool on) override;
  void set_content_protected(const std::string& label, bool on) override;
  bool content_protection_supported() override { return protection_supported; }
  void start_dragging(const std::string& label) override;
  void set_tray_text(const std::string& id, const std::string& text) override;
  void clear_sign_in_web_data(std::function<void(const std::string& error)> done) override;
  FrameExtents frame_extents(const WindowSpec& spec) override { return spec.decorations ? frame : FrameExtents{}; }

  // A close request from the window's close button, through the window-event handler.
  void request_close(const std::string& label);

  // Set-up and inspection.
  std::optional<Monitor> monitor = Monitor{0, 0, 1920, 1080, 1.0, std::nullopt};
  std::optional<ScreenGeometry> screen = ScreenGeometry{1920, 0, 0, 0};
  bool protection_supported = true;
  FrameExtents frame;  // drawn around decorated windows
  // The next call of operation `op` (e.g. "set_size") fails with `text`.
  void fail(const std::string& op, const std::string& text);
  std::optional<Window> get(const std::string& label);
  // The text last set on a tray entry, or empty.
  std::string tray_text(const std::string& id);
  // Every operation so far, oldest first: {"op", "label", ...}.
  core::json log();

 private:
  Window& at(const std::string& label);
  void record(const std::string& op, const std::string& label, core::json extra = core::json::object());
  std::mutex m_;
  std::map<std::string, Window> windows_;
  std::map<std::string, std::string> failures_;
  std::map<std::string, std::string> tray_texts_;
  core::json log_ = core::json::array();
};

}  // namespace window
