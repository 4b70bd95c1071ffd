// The GTK shell's own parts, shared by its source files and used nowhere else: a window's view,
// the shell's state, and the handlers that building a window connects.
#pragma once

#include "shell/log.h"
#include "shell/gtk_shell.h"
#include "shell/media_server.h"
#include "window/window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef struct _AppIndicator AppIndicator;

namespace shell {

inline constexpr const char* kOrigin = "app://localhost";
inline constexpr std::size_t kMaxQueuedEvents = 2000;
// How long a page has to redraw after an event or an answer before the pointer's element is found again.
inline constexpr guint kHoverRefreshMs = 150;

// An event for a page: its name and its payload as JSON text (valid UTF-8).
struct PageEvent {
  std::string name;
  std::string payload;
};

struct View {
  std::string label;
  std::string id;
  GtkWidget* window = nullptr;
  WebKitWebView* web = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  bool bridge = false;
  std::string frame_key;  // known only to the frames of this view that show the page's own origin
  bool ready = false;
  std::vector<PageEvent> queued;  // events waiting for the page to become ready
  double width = 0, height = 0;     // logical, as last set or configured
  int x = 0, y = 0;                 // logical
  window::Level level = window::Level::Normal;
  bool sticky = false;
  bool resizable = true;
  bool skip_taskbar = false;
  bool placed = false;  // x and y hold where the window was put or last seen
  gulong destroy_handler = 0;
  std::string url;  // the page the window shows
  std::vector<std::chrono::steady_clock::time_point> crashes;  // recent ends of its web process
  bool crash_page = false;  // shows the message of a page that keeps crashing
  bool hover_pending = false;  // a fresh hit test under the pointer is scheduled
  // The box (logical, frame included) a fitted window was given; checked once it is mapped and
  // framed, when the window manager's real frame is known.
  std::optional<GdkRectangle> fit_box;
  std::optional<std::pair<int, int>> min_size;  // as configured, logical
  // Until then, configure events that do not show the size and place last asked for are older
  // than that request and change nothing (a window manager that puts the window elsewhere is
  // believed once it passes).
  std::optional<std::chrono::steady_clock::time_point> asked_until;
};

struct GtkShell::Impl {
  ShellOptions opts;
  core::AppHandle app;  // weak in spirit: the App owns the shell; cleared at exit
  std::unique_ptr<Bridge> bridge;
  GtkApplication* gapp = nullptr;
  WebKitWebContext* ctx = nullptr;
  // The sign-in window's own context, apart from the application's page: its data (the identity
  // provider's cookies and storage) is kept in memory only and can be cleared without touching
  // the page's local storage.
  WebKitWebContext* sign_in_ctx = nullptr;
  bool software_gl = false;  // decided with the web context: web views then draw without compositing
  std::unique_ptr<MediaServer> media;  // started with the web context; none when it cannot listen
  std::string csp;                     // the page's policy, with the media server's origin
  std::map<std::string, std::unique_ptr<View>> views;
  int next_view = 0;
  // Long answers waiting for the page that called to fetch them (see gtk_bridge.cpp), by their
  // random key: the answer's text and the view it is for.
  struct LongReply {
    std::shared_ptr<std::string> text;
    std::string view_id;
  };
  std::map<std::string, LongReply> long_replies;
  // The frame the window manager drew around the last framed window once it was mapped.
  std::optional<window::FrameExtents> wm_frame;
  AppIndicator* indicator = nullptr;
  bool tray_shown = false;  // a tray host showed the indicator when it was built
  GtkWidget* tray_menu = nullptr;
  std::map<std::string, GtkWidget*> tray_items;
  std::function<void()> startup;
  bool started = false;
  std::atomic<bool> exiting{false};
  int exit_code = 0;
  bool restart_after = false;

  View& at(const std::string& label) {
    auto it = views.find(label);
    if (it == views.end()) throw core::Error("window not found: " + label);
    return *it->second;
  }
  View* by_id(const std::string& id) {
    for (auto& [k, v] : views)
      if (v->id == id) return v.get();
    return nullptr;
  }
  double scale_of(GtkWidget* w) { return w ? gtk_widget_get_scale_factor(w) : 1.0; }

  void ensure_context();
  WebKitWebContext* ensure_sign_in_context();
  // Hands `ev` to the view's page once the page is ready for events (queued until then).
  void deliver(View& v, const PageEvent& ev);
  // A motion event at the pointer's place once the page has had time to redraw (see gtk_bridge.cpp).
  void refresh_hover(View& v);
  static void resend_pointer_motion(GtkWidget* web);
  // The page of the view `id` has installed its listeners: queued events go to it.
  void set_ready(const std::string& id);
  void finish_quit() {
    if (gapp) g_application_quit(G_APPLICATION(gapp));
  }
};

// What a window's signal handlers know of it: the view is looked up by id, so a handler of a
// destroyed window finds nothing.
struct MessageContext {
  GtkShell::Impl* d;
  std::string label;
  std::string id;
};

// Connects the page's bridge to a view: the boot script with the window's label and the frame key,
// and the "ostrel" script-message handler (gtk_bridge.cpp).
void connect_bridge(GtkShell::Impl& d, View& v, MessageContext* mc);
// Takes the calls that the web process extension sends the view's web view as user messages.
void connect_view_calls(View& v, MessageContext* mc);

// The web context's URI schemes (uri_schemes.cpp).
void serve_page(WebKitURISchemeRequest* req, gpointer data);
void serve_asset(WebKitURISchemeRequest* req, gpointer data);

// Whether the window list shows the window: skipped as asked, unless no tray can bring it back.
void apply_skip_taskbar(GtkShell::Impl& d, const View& v, GtkWindow* w);
// A window that had the focus closed (or hid on its close): the bar, when shown, takes the focus,
// so the keyboard is never left without a window of the program (the bar is left out of Alt+Tab).
void give_bar_focus(GtkShell::Impl& d, const std::string& closing);

// A window's signal handlers (window_events.cpp).
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
gboolean on_close_key(GtkWidget* w, GdkEventKey* ev, gpointer);
void on_destroyed(GtkWidget*, gpointer data);
gboolean on_configure(GtkWidget*, GdkEventConfigure* ev, gpointer data);
void on_load_changed(WebKitWebView*, WebKitLoadEvent ev, gpointer data);
void on_web_process_terminated(WebKitWebView* web, WebKitWebProcessTerminationReason reason, gpointer data);
// The close, minimise and maximise buttons of a window whose page draws its title bar.
GtkWidget* window_buttons(MessageContext* mc);

// Alerts and confirmations in dialog windows of their own (dialogs.cpp).
gboolean on_script_dialog(WebKitWebView* web, WebKitScriptDialog* dialog, gpointer);

}  // namespace shell
