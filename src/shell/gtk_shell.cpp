#include "shell/gtk_shell.h"

#include "commands/browser/browser.h"
#include "core/log.h"
#include "core/paths.h"
#include "shell/asset_protocol.h"
#include "shell/exit.h"
#include "shell/media_server.h"
#include "shell/navigation.h"
#include "window/tray_menu.h"
#include "window/window.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <gdk/gdkx.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <random>

// The tray image, embedded at build time.
extern const shell::EmbeddedFile ostrel_embedded_icon_files[];
extern const std::size_t ostrel_embedded_icon_count;

namespace shell {

using core::json;

namespace {

const auto& log() { return core::module_logger<"shell">(); }

constexpr const char* kOrigin = "app://localhost";
constexpr std::size_t kMaxQueuedEvents = 2000;
// How long a page has to redraw after an event or an answer before the pointer's element is found again.
constexpr guint kHoverRefreshMs = 150;

bool own_origin(const char* uri) { return is_app_origin(uri); }

// This process's arguments as it was started, argv[0] first.
std::vector<std::string> command_line() {
  std::vector<std::string> out;
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  for (std::string a; std::getline(f, a, '\0');) out.push_back(a);
  return out;
}

// Replaces the process with a new run of the same executable file, under its own name and with the
// arguments it was started with (running /proc/self/exe would name the process "exe").
void restart_process(const std::vector<std::string>& argv) {
  std::error_code ec;
  std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  // An executable replaced by an update reads "<path> (deleted)": the new file has the path.
  constexpr std::string_view deleted = " (deleted)";
  if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
    exe.resize(exe.size() - deleted.size());
  if (ec || exe.empty()) exe = "/proc/self/exe";
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  if (args.empty()) args.push_back(exe.data());
  args.push_back(nullptr);
  execv(exe.c_str(), args.data());
  log()->error("Restart failed: {}", std::strerror(errno));
}

std::string js_string(const std::string& s) { return json(s).dump(-1, ' ', false, json::error_handler_t::replace); }

std::string random_key() {
  std::random_device rd;
  char buf[33];
  for (int i = 0; i < 4; ++i) std::snprintf(buf + i * 8, 9, "%08x", static_cast<unsigned>(rd()));
  return buf;
}

// Run at document start in every frame of the page's own origin (and only there): the frame's
// bridge handler wraps each call with the key, in a closure no other frame can reach.
std::string frame_key_script(const std::string& key) {
  return "(() => { const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ostrel;"
         " if (!h) return; const p = Object.getPrototypeOf(h), post = p.postMessage, key = " + js_string(key) + ";"
         " Object.defineProperty(p, 'postMessage', {value: function (call) { return post.call(this, {key, call}); }}); })();";
}

// The default window icon: 32 x 32 RGBA, a filled dot.
std::vector<unsigned char> default_icon_rgba() {
  std::vector<unsigned char> px(32 * 32 * 4, 0);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      const double r = std::hypot(x - 15.5, y - 15.5);
      if (r <= 12) px[(y * 32 + x) * 4 + 3] = 255;
    }
  return px;
}

// True when an XEmbed system tray (the freedesktop.org system-tray protocol) runs on the display:
// the indicator then shows as a status icon there.
bool xembed_tray_present() {
  GdkDisplay* disp = gdk_display_get_default();
  if (!disp || !GDK_IS_X11_DISPLAY(disp)) return false;
  GdkScreen* screen = gdk_display_get_default_screen(disp);
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
  return XGetSelectionOwner(GDK_DISPLAY_XDISPLAY(disp), gdk_x11_get_xatom_by_name_for_display(disp, selection.c_str())) !=
         None;
}

// True when a tray host (a StatusNotifierWatcher) is on the session bus to show the indicator.
bool tray_host_present() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                            G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
  gboolean owned = FALSE;
  if (r) {
    g_variant_get(r, "(b)", &owned);
    g_variant_unref(r);
  }
  g_object_unref(bus);
  return owned;
}

}  // namespace

struct View {
  std::string label;
  std::string id;
  GtkWidget* window = nullptr;
  WebKitWebView* web = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  bool bridge = false;
  std::string frame_key;  // known only to the frames of this view that show the page's own origin
  bool ready = false;
  std::vector<std::string> queued;  // scripts waiting for the page to become ready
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
};

struct GtkShell::Impl {
  ShellOptions opts;
  core::AppHandle app;  // weak in spirit: the App owns the shell; cleared at exit
  std::unique_ptr<Bridge> bridge;
  GtkApplication* gapp = nullptr;
  WebKitWebContext* ctx = nullptr;
  std::unique_ptr<MediaServer> media;  // started with the web context; none when it cannot listen
  std::string csp;                     // the page's policy, with the media server's origin
  std::map<std::string, std::unique_ptr<View>> views;
  int next_view = 0;
  AppIndicator* indicator = nullptr;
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
  void deliver(View& v, const std::string& script) {
    if (!v.bridge) return;
    if (!v.ready) {
      // A page that never becomes ready must not make the queue grow without end.
      if (v.queued.size() >= kMaxQueuedEvents) v.queued.erase(v.queued.begin());
      v.queued.push_back(script);
      return;
    }
    webkit_web_view_evaluate_javascript(v.web, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    refresh_hover(v);
  }
  // WebKit finds the element under the pointer, and so its tooltip and hover state, only when the
  // pointer moves: a page that redraws itself under a still pointer (a start button that becomes
  // a stop button) keeps showing the old element's tooltip. After an event or a command's answer,
  // which is when the page changes, the view gets a motion event at the pointer's place once the
  // page has had time to draw.
  void refresh_hover(View& v) {
    if (v.hover_pending) return;
    v.hover_pending = true;
    struct Hover {
      Impl* d;
      std::string id;
    };
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, kHoverRefreshMs,
        +[](gpointer p) -> gboolean {
          auto* h = static_cast<Hover*>(p);
          if (View* v = h->d->by_id(h->id)) {
            v->hover_pending = false;
            resend_pointer_motion(GTK_WIDGET(v->web));
          }
          return G_SOURCE_REMOVE;
        },
        new Hover{this, v.id}, +[](gpointer p) { delete static_cast<Hover*>(p); });
  }
  static void resend_pointer_motion(GtkWidget* web) {
    GdkWindow* win = gtk_widget_get_window(web);
    if (!win || !gtk_widget_get_mapped(web)) return;
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(web)));
    if (!pointer) return;
    int wx = 0, wy = 0;
    if (gdk_device_get_window_at_position(pointer, &wx, &wy) != win) return;  // not over this view
    double x = 0, y = 0;
    GdkModifierType mask{};
    gdk_window_get_device_position_double(win, pointer, &x, &y, &mask);
    // A held button is a drag or a selection: its own motion events follow.
    if (mask & (GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK)) return;
    GdkEvent* ev = gdk_event_new(GDK_MOTION_NOTIFY);
    ev->motion.window = GDK_WINDOW(g_object_ref(win));
    ev->motion.send_event = TRUE;
    ev->motion.time = GDK_CURRENT_TIME;
    ev->motion.x = x;
    ev->motion.y = y;
    int ox = 0, oy = 0;
    gdk_window_get_origin(win, &ox, &oy);
    ev->motion.x_root = ox + x;
    ev->motion.y_root = oy + y;
    ev->motion.state = mask;
    gdk_event_set_device(ev, pointer);
    gdk_event_set_source_device(ev, pointer);
    gtk_widget_event(web, ev);
    gdk_event_free(ev);
  }
  void set_ready(const std::string& id) {
    View* v = by_id(id);
    if (!v) return;
    v->ready = true;
    auto q = std::move(v->queued);
    v->queued.clear();
    for (auto& s : q) deliver(*v, s);
  }
  void finish_quit() {
    if (gapp) g_application_quit(G_APPLICATION(gapp));
  }
};

namespace {

// app://localhost/<path>: the page's files from the bundle, with the content-security policy.
void serve_page(WebKitURISchemeRequest* req, gpointer data) {
  auto* d = static_cast<GtkShell::Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(req);
  if (!own_origin(uri)) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "Unknown host");
    webkit_uri_scheme_request_finish_error(req, e);
    g_error_free(e);
    return;
  }
  std::string path = webkit_uri_scheme_request_get_path(req);
  auto body = d->opts.page->read(path);
  if (!body) {
    GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found: %s", path.c_str());
    webkit_uri_scheme_request_finish_error(req, e);
    g_error_free(e);
    return;
  }
  GBytes* bytes = g_bytes_new(body->data(), body->size());
  GInputStream* in = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(in, static_cast<gint64>(body->size()));
  const auto type = mime_for(path.empty() || path == "/" ? "/index.html" : path);
  webkit_uri_scheme_response_set_content_type(resp, type.substr(0, type.find(';')).c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "Content-Type", type.c_str());
  soup_message_headers_append(h, "Content-Security-Policy", d->csp.c_str());
  soup_message_headers_append(h, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(resp, h);
  webkit_uri_scheme_response_set_status(resp, 200, "OK");
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(in);
  g_bytes_unref(bytes);
}

// asset://localhost/<absolute path>: files inside the recordings folder only, with Range.
void serve_asset(WebKitURISchemeRequest* req, gpointer data) {
  auto* d = static_cast<GtkShell::Impl*>(data);
  // Only the application's own page may read recordings; the sign-in window's page may not.
  WebKitWebView* asker = webkit_uri_scheme_request_get_web_view(req);
  bool own = asker && own_origin(webkit_web_view_get_uri(asker));
  for (auto& [label, v] : d->views)
    if (v->web == asker && !v->bridge) own = false;
  serve_asset_request(req, own, own ? core::paths::recordings_dir(d->app->app_data_dir()) : std::filesystem::path(),
                      kOrigin);
}

struct MessageContext {
  GtkShell::Impl* d;
  std::string label;
  std::string id;
};

// A page's call: {cmd, args} posted to the "ostrel" handler; the reply is the JSON answer text.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* mc = static_cast<MessageContext*>(data);
  auto* d = mc->d;
  View* v = d->by_id(mc->id);
  std::string cmd;
  json args = json::object();
  bool from_own_frame = false;
  core::KeyPath duplicate;
  try {
    char* text = jsc_value_to_json(value, 0);
    std::string body = text ? text : "";
    g_free(text);
    // The frame's wrapper and the call's object add two levels around the arguments.
    json msg = body.empty() ? json() : core::parse_limited(body, dispatch::kMaxArgsDepth + 2, &duplicate);
    // A frame of the page's own origin sends its call wrapped with the view's key; any other frame
    // (another origin, an empty frame) sends it bare.
    from_own_frame = v && !v->frame_key.empty() && msg.is_object() && msg.value("key", json()) == v->frame_key;
    if (from_own_frame) {
      msg = msg.value("call", json());
      if (!duplicate.empty() && duplicate[0] == "call") duplicate.erase(duplicate.begin());
    }
    if (!msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string()) throw core::Error("malformed call");
    cmd = msg["cmd"].get<std::string>();
    if (msg.contains("args")) args = msg["args"];
  } catch (const std::exception& e) {
    const bool deep = dynamic_cast<const core::TooDeep*>(&e) != nullptr;
    auto t = Bridge::reply_text(
        dispatch::Reply::failure(deep ? "Malformed command call: " + core::error_text(e) : "Malformed command call"));
    JSCValue* r = jsc_value_new_string(jsc_value_get_context(value), t.c_str());
    webkit_script_message_reply_return_value(reply, r);
    g_object_unref(r);
    return TRUE;
  }
  if (!duplicate.empty()) {
    auto t = Bridge::reply_text(Bridge::duplicate_key_reply(cmd, duplicate));
    JSCValue* r = jsc_value_new_string(jsc_value_get_context(value), t.c_str());
    webkit_script_message_reply_return_value(reply, r);
    g_object_unref(r);
    return TRUE;
  }
  const bool own = from_own_frame && v->bridge && own_origin(webkit_web_view_get_uri(v->web));
  webkit_script_message_reply_ref(reply);
  JSCContext* jctx = jsc_value_get_context(value);
  g_object_ref(jctx);
  auto done = std::make_shared<std::atomic<bool>>(false);
  d->bridge->call(mc->label, own, mc->id, cmd, std::move(args), [d, id = mc->id, reply, jctx, done](dispatch::Reply r) {
    if (done->exchange(true)) return;
    auto text = Bridge::reply_text(r);
    auto finish = [d, id, reply, jctx, text] {
      JSCValue* val = jsc_value_new_string(jctx, text.c_str());
      webkit_script_message_reply_return_value(reply, val);
      g_object_unref(val);
      webkit_script_message_reply_unref(reply);
      g_object_unref(jctx);
      if (View* v = d->by_id(id)) d->refresh_hover(*v);
    };
    // Sync commands answer inside this call, on the main thread; the rest arrive from the runtime.
    d->app->run_on_main(finish);
  });
  return TRUE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* mc = static_cast<MessageContext*>(data);
  auto* ws = dynamic_cast<window::WindowSystem*>(&mc->d->app->shell());
  return ws && window::handle_close_request(*ws, mc->label) ? TRUE : FALSE;
}

void on_destroyed(GtkWidget*, gpointer data) {
  auto* mc = static_cast<MessageContext*>(data);
  auto& views = mc->d->views;
  auto it = views.find(mc->label);
  if (it == views.end() || it->second->id != mc->id) return;
  // The content manager may outlive the window inside WebKit; it must not call into a freed context.
  g_signal_handlers_disconnect_by_data(it->second->ucm, mc);
  views.erase(it);
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* ev, gpointer data) {
  auto* mc = static_cast<MessageContext*>(data);
  if (View* v = mc->d->by_id(mc->id)) {
    v->x = ev->x;
    v->y = ev->y;
    v->placed = true;
    v->width = ev->width;
    v->height = ev->height;
  }
  return FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent ev, gpointer data) {
  auto* mc = static_cast<MessageContext*>(data);
  if (ev != WEBKIT_LOAD_COMMITTED) return;
  // A new document has to install its listeners again before it receives events.
  if (View* v = mc->d->by_id(mc->id)) v->ready = false;
}

// Ends of a window's web process within this time that make it stop reloading its page.
constexpr auto kCrashWindow = std::chrono::minutes(2);
constexpr std::size_t kCrashesBeforeMessage = 3;

// What a window shows in place of a page whose web process keeps ending.
constexpr const char* kCrashPage =
    "<!doctype html><html><head><meta charset='utf-8'><title>Ostrel Recorder</title><style>"
    "body{margin:0;height:100vh;display:flex;align-items:center;justify-content:center;background:#1c1c1e;"
    "color:#f2f2f7;font:14px system-ui,sans-serif}main{max-width:30rem;padding:2rem;text-align:center}"
    "h1{font-size:18px}p{color:#aeaeb2;line-height:1.5}a{color:#0a84ff}</style></head><body><main>"
    "<h1>This window stopped working</h1><p>Its page ended unexpectedly several times in a row, so it was not "
    "loaded again. Recording and the other windows are not affected.</p><p><a href='app://localhost/index.html'>"
    "Load the page again</a>, or close this window and open it once more.</p></main></body></html>";

// A web process that ends takes its page with it: the window reloads the page, and after several
// ends in a short time shows a message instead, so that a page that crashes at once is not
// reloaded without end.
void on_web_process_terminated(WebKitWebView* web, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* mc = static_cast<MessageContext*>(data);
  View* v = mc->d->by_id(mc->id);
  if (!v) return;
  v->ready = false;
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                         : "was ended";
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(v->crashes, [&](auto t) { return now - t > kCrashWindow; });
  v->crashes.push_back(now);
  if (v->crashes.size() >= kCrashesBeforeMessage) {
    log()->error("[Window] The web process of '{}' {} ({} times in {} minutes): showing a message instead of its page",
                 mc->label, why, v->crashes.size(), std::chrono::duration_cast<std::chrono::minutes>(kCrashWindow).count());
    v->crash_page = true;
    webkit_web_view_load_html(web, kCrashPage, "app://localhost/");
    return;
  }
  log()->error("[Window] The web process of '{}' {}: reloading its page", mc->label, why);
  webkit_web_view_load_uri(web, v->url.c_str());
}

// The close, minimise and maximise buttons of a window whose page draws its title bar.
GtkWidget* window_buttons(MessageContext* mc) {
  static GtkCssProvider* css = [] {
    GtkCssProvider* p = gtk_css_provider_new();
    gtk_css_provider_load_from_data(
        p,
        ".ostrel-window-buttons button{min-width:12px;min-height:12px;padding:0;margin:0;border:0;border-radius:50%;"
        "box-shadow:none;background-image:none;outline:none}"
        ".ostrel-window-buttons button.close{background-color:#ff5f57}"
        ".ostrel-window-buttons button.minimize{background-color:#febc2e}"
        ".ostrel-window-buttons button.maximize{background-color:#28c840}"
        ".ostrel-window-buttons button:hover{opacity:0.8}"
        // Without a compositor the toolkit frames such a window with a solid border; the page
        // reaches its edges instead (the window manager still resizes it).
        "window.ostrel-page-title.solid-csd decoration{padding:0;border-width:0;box-shadow:none;margin:0}",
        -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(p),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    return p;
  }();
  (void)css;
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  gtk_style_context_add_class(gtk_widget_get_style_context(box), "ostrel-window-buttons");
  gtk_widget_set_halign(box, GTK_ALIGN_START);
  gtk_widget_set_valign(box, GTK_ALIGN_START);
  gtk_widget_set_margin_start(box, 14);
  gtk_widget_set_margin_top(box, 20);
  struct Button {
    const char* name;
    const char* tip;
    void (*act)(MessageContext*, GtkWindow*);
  };
  const Button buttons[] = {
      // As the window manager's close: the window-event handler decides (the dashboard hides).
      {"close", "Close", [](MessageContext*, GtkWindow* w) { gtk_window_close(w); }},
      {"minimize", "Minimize", [](MessageContext*, GtkWindow* w) { gtk_window_iconify(w); }},
      {"maximize", "Maximize",
       [](MessageContext*, GtkWindow* w) {
         if (gtk_window_is_maximized(w))
           gtk_window_unmaximize(w);
         else
           gtk_window_maximize(w);
       }},
  };
  for (const auto& b : buttons) {
    GtkWidget* button = gtk_button_new();
    gtk_widget_set_name(button, b.name);
    gtk_style_context_add_class(gtk_widget_get_style_context(button), b.name);
    gtk_widget_set_tooltip_text(button, b.tip);
    gtk_widget_set_can_focus(button, FALSE);
    g_object_set_data(G_OBJECT(button), "ostrel-act", reinterpret_cast<gpointer>(b.act));
    g_signal_connect(button, "clicked", G_CALLBACK(+[](GtkButton* btn, gpointer p) {
                       auto act = reinterpret_cast<void (*)(MessageContext*, GtkWindow*)>(
                           g_object_get_data(G_OBJECT(btn), "ostrel-act"));
                       GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(btn));
                       if (act && GTK_IS_WINDOW(top)) act(static_cast<MessageContext*>(p), GTK_WINDOW(top));
                     }),
                     mc);
    gtk_box_pack_start(GTK_BOX(box), button, FALSE, FALSE, 0);
  }
  return box;
}

void on_tray_item(GtkMenuItem* item, gpointer data) {
  auto* d = static_cast<GtkShell::Impl*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "ostrel-id"));
  if (id) window::on_tray_menu_event(d->app, id);
}

// Alerts and confirmations get a dialog window of their own: drawn inside a 60 px bar, WebKit's
// built-in one would be cut off.
gboolean on_script_dialog(WebKitWebView* web, WebKitScriptDialog* dialog, gpointer) {
  const auto type = webkit_script_dialog_get_dialog_type(dialog);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(web));
  GtkWindow* parent = GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
  const bool alert = type == WEBKIT_SCRIPT_DIALOG_ALERT;
  GtkWidget* box = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                          alert ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION,
                                          alert ? GTK_BUTTONS_OK : GTK_BUTTONS_OK_CANCEL, "%s",
                                          webkit_script_dialog_get_message(dialog));
  const char* title = parent ? gtk_window_get_title(parent) : nullptr;
  gtk_window_set_title(GTK_WINDOW(box), title && *title ? title : "Ostrel Recorder");
  // The parent may stay above other windows: its dialog must not open below it.
  if (parent) gtk_window_set_keep_above(GTK_WINDOW(box), TRUE);
  webkit_script_dialog_ref(dialog);
  g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer p) {
                     auto* sd = static_cast<WebKitScriptDialog*>(p);
                     if (webkit_script_dialog_get_dialog_type(sd) == WEBKIT_SCRIPT_DIALOG_CONFIRM)
                       webkit_script_dialog_confirm_set_confirmed(sd, response == GTK_RESPONSE_OK);
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   dialog);
  // However the dialog goes (answered, or with its window), the page's call returns.
  g_signal_connect(box, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                     auto* sd = static_cast<WebKitScriptDialog*>(p);
                     webkit_script_dialog_close(sd);
                     webkit_script_dialog_unref(sd);
                   }),
                   dialog);
  gtk_widget_show_all(box);
  return TRUE;
}

// A window that the user cannot resize is as large as its size request: that request, not the web
// view's own (WebKit asks for 200 px), is the size the window takes.
void apply_size(GtkWidget* w, bool resizable, int width, int height) {
  if (!resizable) gtk_widget_set_size_request(w, width, height);
  gtk_window_resize(GTK_WINDOW(w), width, height);
}

gboolean run_posted(gpointer p) {
  auto* fn = static_cast<std::function<void()>*>(p);
  try {
    (*fn)();
  } catch (const std::exception& e) {
    log()->error("Main-thread task failed: {}", e.what());
  }
  delete fn;
  return G_SOURCE_REMOVE;
}

}  // namespace

void GtkShell::Impl::ensure_context() {
  if (ctx) return;
  auto data = opts.web_data_dir.empty() ? app->app_data_dir() / "webview" : opts.web_data_dir;
  auto cache = data / "cache";
  WebKitWebsiteDataManager* mgr = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  ctx = webkit_web_context_new_with_website_data_manager(mgr);
  g_object_unref(mgr);
  webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(ctx, "app", serve_page, this, nullptr);
  webkit_web_context_register_uri_scheme(ctx, "asset", serve_asset, this, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ctx);
  for (const char* s : {"app", "asset"}) webkit_security_manager_register_uri_scheme_as_secure(sm, s);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, "asset");
  // The media player loads only http(s): audio elements read recordings from the media server.
  try {
    media = std::make_unique<MediaServer>(core::paths::recordings_dir(app->app_data_dir()), kOrigin);
    log()->info("[Media] Recordings are played from {}", media->origin());
  } catch (const std::exception& e) {
    log()->error("[Media] No media server, recordings cannot be played: {}", e.what());
  }
  csp = content_security_policy(media ? media->origin() : "");
}

GtkShell::GtkShell(ShellOptions opts) : d_(std::make_unique<Impl>()) {
  if (!opts.page) opts.page = PageBundle::embedded();
  d_->opts = std::move(opts);
}

GtkShell::~GtkShell() {
  if (d_->gapp) g_object_unref(d_->gapp);
}

void GtkShell::attach(const core::AppHandle& app, std::shared_ptr<dispatch::Dispatcher> dispatcher) {
  d_->app = app;
  Impl* d = d_.get();
  Bridge::Hooks hooks;
  hooks.ready = [d](const std::string& id) { d->app->run_on_main([d, id] { d->set_ready(id); }); };
  hooks.emit_to = [d](const std::string& label, const std::string& event, const json& payload) {
    auto script = "window.__ostrelDispatchEvent(" + js_string(event) + "," + payload.dump() + ")";
    d->app->run_on_main([d, label, script] {
      auto it = d->views.find(label);
      if (it != d->views.end()) d->deliver(*it->second, script);
    });
  };
  d_->bridge = std::make_unique<Bridge>(app, std::move(dispatcher), hooks);
}

Bridge& GtkShell::bridge() { return *d_->bridge; }

int GtkShell::run(std::function<void()> startup) {
  d_->startup = std::move(startup);
  auto flags = d_->opts.single_instance ? G_APPLICATION_DEFAULT_FLAGS : G_APPLICATION_NON_UNIQUE;
  d_->gapp = gtk_application_new(d_->opts.application_id.c_str(), flags);
  GError* err = nullptr;
  if (d_->opts.single_instance && !g_application_register(G_APPLICATION(d_->gapp), nullptr, &err)) {
    // Without a session bus there is no single-instance check; run as the only instance.
    log()->warn("Cannot register the application on the session bus ({}); running without the single-instance check",
                err ? err->message : "unknown error");
    g_clear_error(&err);
    g_object_unref(d_->gapp);
    d_->gapp = gtk_application_new(d_->opts.application_id.c_str(), G_APPLICATION_NON_UNIQUE);
  }
  g_signal_connect(d_->gapp, "activate", G_CALLBACK(+[](GApplication* ga, gpointer data) {
                     auto* d = static_cast<Impl*>(data);
                     if (!d->started) {
                       d->started = true;
                       g_application_hold(ga);  // windows may all be hidden (menu-bar mode)
                       try {
                         d->startup();
                       } catch (const std::exception& e) {
                         std::fprintf(stderr, "error while running the application: %s\n", e.what());
                         log()->critical("Setup failed: {}", e.what());
                         std::fflush(nullptr);
                         ::_exit(1);
                       }
                       return;
                     }
                     bool visible = false;
                     for (auto& [k, v] : d->views) visible = visible || gtk_widget_get_visible(v->window);
                     log()->info("[Window] The program was started again, opening the dashboard (has_visible_windows: {})",
                                visible);
                     auto app = d->app;
                     app->runtime().spawn([app]() -> runtime::Awaitable<void> {
                       try {
                         co_await window::open_dashboard_window(app);
                       } catch (const std::exception&) {
                         // The dashboard could not open: the second start has nothing more to do.
                       }
                     });
                   }),
                   d_.get());
  // The program reads no arguments ("--minimized" from the autostart entry is ignored).
  char* argv0[] = {const_cast<char*>("ostrel"), nullptr};
  const auto own_argv = command_line();
  int status = g_application_run(G_APPLICATION(d_->gapp), 1, argv0);
  if (d_->exiting) status = d_->exit_code;
  if (d_->restart_after) restart_process(own_argv);
  return status;
}

void GtkShell::emit(const std::string& event, const json& payload) {
  auto script = "window.__ostrelDispatchEvent(" + js_string(event) + "," +
                payload.dump(-1, ' ', false, json::error_handler_t::replace) + ")";
  Impl* d = d_.get();
  run_on_main([d, script] {
    for (auto& [k, v] : d->views) d->deliver(*v, script);
  });
}

void GtkShell::run_on_main(std::function<void()> fn) {
  // Always through the loop: g_main_context_invoke would run `fn` on the calling thread whenever
  // the loop happens to be idle.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)), nullptr);
}

// Exit and restart first stop a running recording (bounded by the stop command's own limit), then
// end the loop; a stop that hangs beyond that does not keep the program alive.
void GtkShell::exit(int code) {
  if (d_->exiting.exchange(true)) return;
  d_->exit_code = code;
  Impl* d = d_.get();
  auto app = d->app;
  if (!app) {
    run_on_main([d] { d->finish_quit(); });
    return;
  }
  app->runtime().spawn([app, d]() -> runtime::Awaitable<void> {
    co_await stop_recording_before_exit(app);
    app->run_on_main([d] { d->finish_quit(); });
  });
  g_timeout_add_seconds(15, +[](gpointer p) -> gboolean {
    static_cast<Impl*>(p)->finish_quit();
    return G_SOURCE_REMOVE;
  }, d);
}

void GtkShell::restart() {
  d_->restart_after = true;
  exit(0);
}

bool GtkShell::exists(const std::string& label) { return d_->views.count(label) > 0; }

std::vector<std::string> GtkShell::labels() {
  std::vector<std::string> out;
  for (auto& [k, v] : d_->views) out.push_back(k);
  return out;
}

void GtkShell::build(const window::WindowSpec& spec) {
  if (exists(spec.label)) throw core::Error("a window with label `" + spec.label + "` already exists");
  d_->ensure_context();
  auto v = std::make_unique<View>();
  v->label = spec.label;
  v->id = spec.label + "#" + std::to_string(++d_->next_view);
  v->width = spec.width;
  v->height = spec.height;
  // The bridge is only for windows of the application's own page; the sign-in window has none.
  v->bridge = spec.label != "auth";
  v->ucm = webkit_user_content_manager_new();
  auto* mc = new MessageContext{d_.get(), spec.label, v->id};
  if (v->bridge) {
    v->frame_key = random_key();
    std::string boot = "window.__OSTREL_LABEL__ = " + js_string(spec.label) + ";";
    if (d_->media) boot += "window.__OSTREL_MEDIA_BASE__ = " + js_string(d_->media->base()) + ";";
    boot += frame_key_script(v->frame_key);
    const char* allow[] = {"app://localhost/*", nullptr};
    WebKitUserScript* us = webkit_user_script_new(boot.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(v->ucm, us);
    webkit_user_script_unref(us);
    webkit_user_content_manager_register_script_message_handler_with_reply(v->ucm, "ostrel", nullptr);
    g_signal_connect(v->ucm, "script-message-with-reply-received::ostrel", G_CALLBACK(on_message), mc);
  }
  v->web = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", d_->ctx, "user-content-manager", v->ucm,
                                        nullptr));
  WebKitSettings* s = webkit_web_view_get_settings(v->web);
  webkit_settings_set_enable_developer_extras(s, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(s, FALSE);
  // The page's console goes to standard output when asked for (diagnosing a page).
  if (std::getenv("OSTREL_WEBKIT_CONSOLE")) webkit_settings_set_enable_write_console_messages_to_stdout(s, TRUE);
  g_signal_connect(v->web, "load-changed", G_CALLBACK(on_load_changed), mc);
  g_signal_connect(v->web, "web-process-terminated", G_CALLBACK(on_web_process_terminated), mc);
  g_signal_connect(v->web, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
  g_object_unref(v->ucm);  // the web view holds it from here on
  // The sign-in window follows its provider's pages; the application's windows stay on their own.
  if (v->bridge) keep_on_app_origin(v->web);
  if (spec.on_navigation) watch_navigations(v->web, spec.on_navigation);

  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  v->window = w;
  gtk_window_set_title(GTK_WINDOW(w), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(w), static_cast<int>(spec.width), static_cast<int>(spec.height));
  gtk_window_set_resizable(GTK_WINDOW(w), spec.resizable);
  v->resizable = spec.resizable;
  v->skip_taskbar = spec.skip_taskbar;
  apply_size(w, spec.resizable, std::max(1, static_cast<int>(spec.width)), std::max(1, static_cast<int>(spec.height)));
  gtk_window_set_decorated(GTK_WINDOW(w), spec.decorations);
  if (spec.min_size) {
    GdkGeometry g{};
    g.min_width = static_cast<int>(spec.min_size->first);
    g.min_height = static_cast<int>(spec.min_size->second);
    gtk_window_set_geometry_hints(GTK_WINDOW(w), nullptr, &g, GDK_HINT_MIN_SIZE);
  }
  const bool overlay_title = spec.hidden_title && spec.decorations;
  if (overlay_title) {
    // The page draws the only title bar: the toolkit's title bar is an empty widget that is never
    // shown, which keeps the window's frame (its edges resize it) without a bar of its own or one
    // of the window manager. The window keeps its title for task bars.
    GtkWidget* none = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_no_show_all(none, TRUE);
    gtk_window_set_titlebar(GTK_WINDOW(w), none);
    gtk_window_set_title(GTK_WINDOW(w), spec.title.c_str());
    gtk_style_context_add_class(gtk_widget_get_style_context(w), "ostrel-page-title");
  }
  if (spec.always_on_top) {
    gtk_window_set_keep_above(GTK_WINDOW(w), TRUE);
    v->level = window::Level::Floating;
  }
  if (spec.all_workspaces) {
    gtk_window_stick(GTK_WINDOW(w));
    v->sticky = true;
  }
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w), spec.skip_taskbar);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(w), spec.skip_taskbar);
  gtk_window_set_focus_on_map(GTK_WINDOW(w), spec.focused);
  if (spec.centered) gtk_window_set_position(GTK_WINDOW(w), GTK_WIN_POS_CENTER);
  if (spec.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(w);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen); rgba && gdk_screen_is_composited(screen))
      gtk_widget_set_visual(w, rgba);
    gtk_widget_set_app_paintable(w, TRUE);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(v->web, &clear);
  }
  if (spec.content_protected)
    log()->warn("[Window] Content protection is not available on X11: '{}' can appear in screen captures", spec.label);
  if (overlay_title) {
    // The page's bar lies under the window buttons, which sit at (14, 20) from the top left.
    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(v->web));
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), window_buttons(mc));
    gtk_container_add(GTK_CONTAINER(w), overlay);
  } else {
    gtk_container_add(GTK_CONTAINER(w), GTK_WIDGET(v->web));
  }
  // The tray's first entry follows the bar's visibility, however the bar was shown or hidden.
  if (spec.label == window::kMain) {
    auto follow = +[](GtkWidget* widget, gpointer data) {
      auto* d = static_cast<GtkShell::Impl*>(data);
      if (d->app) window::update_tray_menu_text(d->app, "toggle_window", window::toggle_window_text(gtk_widget_get_visible(widget)));
    };
    g_signal_connect(w, "show", G_CALLBACK(follow), d_.get());
    g_signal_connect(w, "hide", G_CALLBACK(follow), d_.get());
  }
  g_signal_connect(w, "delete-event", G_CALLBACK(on_delete), mc);
  g_signal_connect(w, "configure-event", G_CALLBACK(on_configure), mc);
  v->destroy_handler = g_signal_connect(w, "destroy", G_CALLBACK(on_destroyed), mc);
  g_object_weak_ref(G_OBJECT(w), +[](gpointer p, GObject*) { delete static_cast<MessageContext*>(p); }, mc);
  if (d_->gapp) gtk_application_add_window(d_->gapp, GTK_WINDOW(w));

  std::string url = spec.url.empty() ? std::string(kOrigin) + "/index.html" : spec.url;
  // An application window only ever shows the application's page; nothing else is even requested.
  if (v->bridge && !is_app_origin(url.c_str())) {
    log()->warn("[Window] Refused to open {} in the application's window {}", commands::browser::loggable(url),
                spec.label);
    url = std::string(kOrigin) + "/index.html";
  }
  v->url = url;
  webkit_web_view_load_uri(v->web, url.c_str());
  auto* raw = v.get();
  d_->views[spec.label] = std::move(v);
  if (spec.visible) {
    gtk_widget_show_all(w);
    if (spec.focused) gtk_window_present(GTK_WINDOW(w));
  } else {
    gtk_widget_realize(w);
  }
  (void)raw;
}

void GtkShell::show(const std::string& label) {
  auto& v = d_->at(label);
  // GTK keeps only the flags the window manager still reported when the window was hidden (a
  // window manager drops them on withdrawal): set them again before the window maps.
  GtkWindow* w = GTK_WINDOW(v.window);
  gtk_window_set_keep_above(w, v.level != window::Level::Normal);
  if (v.sticky)
    gtk_window_stick(w);
  else
    gtk_window_unstick(w);
  gtk_window_set_skip_taskbar_hint(w, v.skip_taskbar);
  gtk_window_set_skip_pager_hint(w, v.skip_taskbar);
  // GTK forgets a hidden window's position, and a window manager places it anew when it maps
  // again (the bar would come back mid-screen): ask for the place it had.
  if (v.placed && !gtk_widget_get_visible(v.window)) gtk_window_move(w, v.x, v.y);
  // A window reopened over the message of its crashing page tries its page again.
  if (v.crash_page) {
    v.crash_page = false;
    v.crashes.clear();
    log()->info("[Window] Loading the page of '{}' again", label);
    webkit_web_view_load_uri(v.web, v.url.c_str());
  }
  gtk_widget_show_all(v.window);
}

void GtkShell::hide(const std::string& label) { gtk_widget_hide(d_->at(label).window); }

void GtkShell::focus(const std::string& label) { gtk_window_present(GTK_WINDOW(d_->at(label).window)); }

bool GtkShell::is_visible(const std::string& label) { return gtk_widget_get_visible(d_->at(label).window); }

void GtkShell::destroy(const std::string& label) { gtk_widget_destroy(d_->at(label).window); }

void GtkShell::request_close(const std::string& label) {
  auto& v = d_->at(label);
  if (!window::handle_close_request(*this, label)) gtk_widget_destroy(v.window);
}

void GtkShell::set_size(const std::string& label, double width, double height) {
  auto& v = d_->at(label);
  v.width = width;
  v.height = height;
  // GTK cannot make a window smaller than one pixel.
  apply_size(v.window, v.resizable, std::max(1, static_cast<int>(width)), std::max(1, static_cast<int>(height)));
}

void GtkShell::set_position(const std::string& label, double x, double y) {
  auto& v = d_->at(label);
  v.x = static_cast<int>(std::lround(x));
  v.y = static_cast<int>(std::lround(y));
  v.placed = true;
  gtk_window_move(GTK_WINDOW(v.window), v.x, v.y);
}

void GtkShell::set_physical_position(const std::string& label, int x, int y) {
  auto& v = d_->at(label);
  const double s = d_->scale_of(v.window);
  set_position(label, x / s, y / s);
}

window::PhysicalSize GtkShell::outer_size(const std::string& label) {
  auto& v = d_->at(label);
  const double s = d_->scale_of(v.window);
  return {static_cast<int>(std::lround(v.width * s)), static_cast<int>(std::lround(v.height * s))};
}

window::PhysicalPosition GtkShell::outer_position(const std::string& label) {
  auto& v = d_->at(label);
  const double s = d_->scale_of(v.window);
  return {static_cast<int>(std::lround(v.x * s)), static_cast<int>(std::lround(v.y * s))};
}

namespace {
std::optional<window::Monitor> to_monitor(GdkMonitor* m) {
  if (!m) return std::nullopt;
  GdkRectangle r;
  gdk_monitor_get_geometry(m, &r);
  const int s = gdk_monitor_get_scale_factor(m);
  return window::Monitor{r.x * s, r.y * s, r.width * s, r.height * s, static_cast<double>(s)};
}
GdkMonitor* primary(GdkDisplay* d) {
  if (!d) return nullptr;
  GdkMonitor* m = gdk_display_get_primary_monitor(d);
  return m ? m : gdk_display_get_monitor(d, 0);
}
}  // namespace

std::optional<window::Monitor> GtkShell::primary_monitor() { return to_monitor(primary(gdk_display_get_default())); }

std::optional<window::Monitor> GtkShell::current_monitor(const std::string& label) {
  auto& v = d_->at(label);
  GdkWindow* gw = gtk_widget_get_window(v.window);
  GdkDisplay* disp = gdk_display_get_default();
  if (!gw || !disp) return to_monitor(primary(disp));
  return to_monitor(gdk_display_get_monitor_at_window(disp, gw));
}

// X11 screens have no notch: the main screen is the primary monitor with no top inset.
std::optional<window::ScreenGeometry> GtkShell::main_screen() {
  GdkMonitor* m = primary(gdk_display_get_default());
  if (!m) return std::nullopt;
  GdkRectangle r;
  gdk_monitor_get_geometry(m, &r);
  return window::ScreenGeometry{static_cast<double>(r.width), 0, 0, 0};
}

// X11 has one "above" layer: both the floating and the above-the-menu-bar levels keep the window
// above others.
void GtkShell::set_level(const std::string& label, window::Level level) {
  auto& v = d_->at(label);
  v.level = level;
  gtk_window_set_keep_above(GTK_WINDOW(v.window), level != window::Level::Normal);
}

void GtkShell::set_all_workspaces(const std::string& label, bool on) {
  auto& v = d_->at(label);
  v.sticky = on;
  if (on)
    gtk_window_stick(GTK_WINDOW(v.window));
  else
    gtk_window_unstick(GTK_WINDOW(v.window));
}

void GtkShell::set_content_protected(const std::string& label, bool on) {
  d_->at(label);
  if (on) throw core::Error("content protection is not available on X11");
}

void GtkShell::start_dragging(const std::string& label) {
  auto& v = d_->at(label);
  GdkDisplay* disp = gdk_display_get_default();
  GdkSeat* seat = disp ? gdk_display_get_default_seat(disp) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) throw core::Error("no pointer device");
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(v.window), 1, x, y, GDK_CURRENT_TIME);
}

void GtkShell::build_tray() {
  GtkWidget* menu = gtk_menu_new();
  for (const auto& e : window::tray_entries()) {
    GtkWidget* item = e.id.empty() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(e.text.c_str());
    if (!item) throw core::Error("Failed to create a tray menu item");
    if (!e.id.empty()) {
      g_object_set_data_full(G_OBJECT(item), "ostrel-id", g_strdup(e.id.c_str()), g_free);
      g_signal_connect(item, "activate", G_CALLBACK(on_tray_item), d_.get());
      d_->tray_items[e.id] = item;
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);

  // The built-in image, or the default window icon when it does not decode.
  GdkPixbuf* pix = nullptr;
  if (ostrel_embedded_icon_count > 0) {
    try {
      auto png = brotli_decompress(std::string_view(reinterpret_cast<const char*>(ostrel_embedded_icon_files[0].data),
                                                    ostrel_embedded_icon_files[0].size));
      GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
      if (loader && gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
          gdk_pixbuf_loader_close(loader, nullptr)) {
        pix = gdk_pixbuf_loader_get_pixbuf(loader);
        if (pix) g_object_ref(pix);
      }
      if (loader) g_object_unref(loader);
    } catch (const std::exception&) {
      // The embedded icon could not be decoded: the built-in image below stands in.
    }
  }
  if (!pix) {
    static const auto rgba = default_icon_rgba();
    pix = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4, nullptr, nullptr);
  }
  // The indicator takes an icon by name from a folder: write the image to a private runtime folder.
  const char* rt = g_get_user_runtime_dir();
  auto dir = std::filesystem::path(rt && *rt ? rt : g_get_tmp_dir()) / ("ostrel-recorder-" + std::to_string(getuid())) / "icons";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::filesystem::permissions(dir.parent_path(), std::filesystem::perms::owner_all, ec);
  gdk_pixbuf_save(pix, (dir / "ostrel-tray.png").c_str(), "png", nullptr, nullptr);
  g_object_unref(pix);

  AppIndicator* ind = app_indicator_new_with_path(window::kTrayId, "ostrel-tray", APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                  dir.c_str());
  if (!ind) throw core::Error("Failed to create the tray icon");
  app_indicator_set_title(ind, window::kTrayTooltip);
  app_indicator_set_menu(ind, GTK_MENU(menu));
  app_indicator_set_status(ind, APP_INDICATOR_STATUS_ACTIVE);
  d_->indicator = ind;
  d_->tray_menu = menu;
  // The first entry names what it does to the bar as it is now.
  if (exists(window::kMain)) set_tray_text("toggle_window", window::toggle_window_text(is_visible(window::kMain)));
  // The indicator shows through a StatusNotifierWatcher, or else as a status icon in an XEmbed tray.
  if (tray_host_present() || xembed_tray_present())
    log()->info("[Tray] System tray created successfully");
  else
    log()->warn("[Tray] No system tray host is running (no StatusNotifierWatcher on the session bus and no XEmbed "
                "system tray on the display): the tray icon is not visible; the recorder bar and a second start of "
                "the program open the windows");
}

GtkWidget* GtkShell::tray_menu() const { return d_->tray_menu; }

void GtkShell::set_tray_text(const std::string& id, const std::string& text) {
  auto it = d_->tray_items.find(id);
  if (it != d_->tray_items.end()) gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), text.c_str());
}

WebKitWebView* GtkShell::web_view(const std::string& label) { return d_->at(label).web; }
GtkWidget* GtkShell::gtk_window(const std::string& label) { return d_->at(label).window; }
window::Level GtkShell::level(const std::string& label) { return d_->at(label).level; }
bool GtkShell::sticky(const std::string& label) { return d_->at(label).sticky; }

}  // namespace shell
