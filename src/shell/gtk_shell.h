// The application shell on GTK 3 and WebKitGTK 4.1: one GtkApplication per user session, windows
// by label that all show the embedded page from app://localhost/ in one shared web context, the
// asset protocol limited to the recordings folder, the command bridge, event delivery and the tray.
#pragma once

// Without a GPU every frame a page draws is painted on the CPU and handed to the program's main
// thread, so a live page redraws only when its data changes: the level meters draw once per
// "audio-levels" (ten a second) in the component that shows them, indicators that pulse do so in
// two steps (`@keyframes blink`), and long lists keep only the rows in view (the dashboard's live
// transcript, `dashboard/detail/TranscriptBody.tsx`). `bench/ui/live_cost.mts` measures what that
// costs.

#include "core/app.h"
#include "dispatch/dispatch.h"
#include "shell/assets.h"
#include "shell/bridge.h"
#include "window/window_system.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace shell {

struct ShellOptions {
  std::shared_ptr<const PageBundle> page;      // default: the embedded page
  std::filesystem::path web_data_dir;           // default: <app data>/webview
  bool single_instance = true;
  std::string application_id = "com.ostrel.recorder";
};

class GtkShell : public core::Shell, public window::WindowSystem {
 public:
  explicit GtkShell(ShellOptions opts);
  ~GtkShell() override;

  // Connects the shell to the application and its dispatcher; call before `run`.
  void attach(const core::AppHandle& app, std::shared_ptr<dispatch::Dispatcher> dispatcher);
  Bridge& bridge();

  // Runs the GTK main loop. `startup` runs once when the loop is ready (it creates "main" and runs
  // the setup step; an exception from it ends the program with its text); every later activation
  // (a second launch) is the dock re-open. Returns the exit status.
  int run(std::function<void()> startup);

  // core::Shell
  void emit(const std::string& event, const core::json& payload) override;
  void run_on_main(std::function<void()> fn) override;
  void exit(int code) override;
  void restart() override;

  // window::WindowSystem (main thread)
  bool exists(const std::string& label) override;
  std::vector<std::string> labels() override;
  void build(const window::WindowSpec& spec) override;
  void show(const std::string& label) override;
  void hide(const std::string& label) override;
  void focus(const std::string& label) override;
  bool is_visible(const std::string& label) override;
  void destroy(const std::string& label) override;
  void set_size(const std::string& label, double width, double height) override;
  void set_position(const std::string& label, double x, double y) override;
  void set_physical_position(const std::string& label, int x, int y) override;
  window::PhysicalSize outer_size(const std::string& label) override;
  window::PhysicalPosition outer_position(const std::string& label) override;
  std::optional<window::Monitor> primary_monitor() override;
  std::optional<window::Monitor> current_monitor(const std::string& label) override;
  std::optional<window::ScreenGeometry> main_screen() override;
  void set_level(const std::string& label, window::Level level) override;
  void set_all_workspaces(const std::string& label, bool on) override;
  void set_content_protected(const std::string& label, bool on) override;
  bool content_protection_supported() override { return false; }
  void start_dragging(const std::string& label) override;
  window::FrameExtents frame_extents(const window::WindowSpec& spec) override;
  void set_tray_text(const std::string& id, const std::string& text) override;
  bool tray_visible() override;
  void clear_sign_in_web_data(std::function<void(const std::string& error)> done) override;

  // Builds the tray icon and its menu; throws core::Error when the indicator cannot be created.
  void build_tray();
  // The tray's menu (for tests: activating an item acts as a click).
  GtkWidget* tray_menu() const;

  // What a close button does: the window-event handler, then the shell's own close.
  void request_close(const std::string& label);
  // Inspection for tests.
  WebKitWebView* web_view(const std::string& label);
  GtkWidget* gtk_window(const std::string& label);
  window::Level level(const std::string& label);
  bool sticky(const std::string& label);

  struct Impl;

 private:
  std::unique_ptr<Impl> d_;
};

}  // namespace shell
