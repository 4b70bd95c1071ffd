// The windowing layer the window module works through: windows by label, their geometry, the
// monitors and the main screen. Every call runs on the main (GUI) thread and a failed operation
// throws core::Error with the layer's own text. The GTK shell implements it; the test bridge and
// tests use FakeWindowSystem.
#pragma once

#include "core/app.h"
#include "core/error.h"
#include "runtime/sync.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace window {

struct PhysicalRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// A monitor in physical pixels.
struct Monitor {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  double scale = 1.0;
  // The part that panels and docks leave to windows; none: the whole monitor.
  std::optional<PhysicalRect> work_area;
};

// The frame a window manager draws around a window, in logical pixels.
struct FrameExtents {
  double left = 0;
  double right = 0;
  double top = 0;
  double bottom = 0;
};

struct PhysicalSize {
  int width = 0;
  int height = 0;
};

struct PhysicalPosition {
  int x = 0;
  int y = 0;
};

// The main screen in logical pixels: its width, its top inset (a camera notch) and the widths of
// the areas left and right of the notch.
struct ScreenGeometry {
  double width = 0;
  double top_inset = 0;
  double left_area = 0;
  double right_area = 0;
};

enum class Level { Normal, Floating, AboveMenuBar };

struct WindowSpec {
  std::string label;
  std::string title;
  std::string url;  // empty: the embedded page "index.html"
  double width = 800;
  double height = 600;
  std::optional<std::pair<double, double>> min_size;
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;
  bool shadow = true;
  bool always_on_top = false;
  bool all_workspaces = false;
  bool skip_taskbar = false;
  bool centered = false;
  // Where the top-left corner of the window's frame goes, in logical pixels; wins over `centered`.
  std::optional<std::pair<double, double>> position;
  bool visible = true;
  bool focused = true;
  bool hidden_title = false;
  bool content_protected = false;
  // Asked on the main thread before each navigation of the window's web view (redirects and
  // new-window requests included) with the address it would load; false blocks it. Must not block.
  std::function<bool(const std::string& uri)> on_navigation;
  // Called on the main thread when the window's page cannot be loaded at all (no network, a host
  // that does not resolve, a refused connection), with the address and the loader's error text; the
  // window then shows no error page of the web view's own. Navigations that were blocked or
  // cancelled are not load failures. Must not block.
  std::function<void(const std::string& uri, const std::string& error)> on_load_failed;
};

class WindowSystem {
 public:
  virtual ~WindowSystem() = default;
  virtual bool exists(const std::string& label) = 0;
  virtual std::vector<std::string> labels() = 0;
  virtual void build(const WindowSpec& spec) = 0;
  virtual void show(const std::string& label) = 0;
  virtual void hide(const std::string& label) = 0;
  virtual void focus(const std::string& label) = 0;
  virtual bool is_visible(const std::string& label) = 0;
  // Closes the window for good, without the close-request handler.
  virtual void destroy(const std::string& label) = 0;
  virtual void set_size(const std::string& label, double width, double height) = 0;  // logical
  virtual void set_position(const std::string& label, double x, double y) = 0;        // logical
  virtual void set_physical_position(const std::string& label, int x, int y) = 0;
  virtual PhysicalSize outer_size(const std::string& label) = 0;
  virtual PhysicalPosition outer_position(const std::string& label) = 0;
  virtual std::optional<Monitor> primary_monitor() = 0;
  virtual std::optional<Monitor> current_monitor(const std::string& label) = 0;
  virtual std::optional<ScreenGeometry> main_screen() = 0;
  virtual void set_level(const std::string& label, Level level) = 0;
  virtual void set_all_workspaces(const std::string& label, bool on) = 0;
  // Throws when the windowing system cannot keep the window out of screen captures.
  virtual void set_content_protected(const std::string& label, bool on) = 0;
  virtual bool content_protection_supported() = 0;
  virtual void start_dragging(const std::string& label) = 0;
  // The frame the window manager is expected to draw around a window built from `spec` (none where
  // the page draws the window's only title bar).
  virtual FrameExtents frame_extents(const WindowSpec& spec) {
    (void)spec;
    return {};
  }
  // True when a tray host shows the tray icon and its menu on this desktop now.
  virtual bool tray_visible() { return true; }
  // Removes everything the sign-in window's web view keeps of the pages it showed (cookies, local
  // storage, caches), so the next sign-in starts without the last user's session; the
  // application's own page keeps its data. `done` runs on the main thread with an error text,
  // empty on success. A layer without web views has nothing to remove.
  virtual void clear_sign_in_web_data(std::function<void(const std::string& error)> done) { done(""); }
  // Changes the text of the tray menu's entry `id`; a layer without a tray ignores it.
  virtual void set_tray_text(const std::string& id, const std::string& text) {
    (void)id;
    (void)text;
  }
};

// The window system registered with the application; throws core::Error when there is none.
std::shared_ptr<WindowSystem> windows(const core::AppHandle& app);

// Runs `fn` on the main thread and resumes with its result; an exception thrown there is rethrown
// here as core::Error with the same text.
// Both arguments are taken by reference (the caller awaits at once), so no temporary with a
// destructor is built inside the caller's co_await expression.
template <class F>
auto on_main(const core::AppHandle& app, const F& fn) -> runtime::Awaitable<std::invoke_result_t<const F&>> {
  using R = std::invoke_result_t<const F&>;
  using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  using Result = std::variant<Stored, std::string>;
  auto channel = runtime::oneshot<Result>();
  auto sender = std::make_shared<runtime::OneShotSender<Result>>(std::move(channel.first));
  auto rx = std::move(channel.second);
  app->run_on_main([sender, fn]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        sender->send(Result(std::in_place_index<0>, std::monostate{}));
      } else {
        sender->send(Result(std::in_place_index<0>, fn()));
      }
    } catch (const std::exception& e) {
      sender->send(Result(std::in_place_index<1>, std::string(e.what())));
    }
  });
  auto got = co_await rx.wait();
  if (!got) throw core::Error("The main thread did not run the window operation");
  if (got->index() == 1) throw core::Error(std::get<1>(*got));
  if constexpr (!std::is_void_v<R>) co_return std::move(std::get<0>(*got));
}

}  // namespace window
