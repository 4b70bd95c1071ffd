// What a shell window does on its signals: a close request goes to the window-event handler, a
// move or resize is remembered, a destroyed window's view is dropped, a new document waits to be
// ready for events, and a web process that ends reloads its page. Also the window buttons of a
// page that draws its own title bar.
#include "shell/gtk_shell_impl.h"

namespace shell {

namespace {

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

}  // namespace

gboolean on_delete(GtkWidget* w, GdkEvent*, gpointer data) {
  auto* mc = static_cast<MessageContext*>(data);
  auto* ws = dynamic_cast<window::WindowSystem*>(&mc->d->app->shell());
  const bool active = gtk_window_is_active(GTK_WINDOW(w));
  if (!ws || !window::handle_close_request(*ws, mc->label)) return FALSE;  // destroyed: see on_destroyed
  if (active) give_bar_focus(*mc->d, mc->label);
  return TRUE;
}

gboolean on_close_key(GtkWidget* w, GdkEventKey* ev, gpointer) {
  const auto mods = ev->state & gtk_accelerator_get_default_mod_mask();
  if (mods != GDK_CONTROL_MASK || gdk_keyval_to_lower(ev->keyval) != GDK_KEY_w) return FALSE;
  gtk_window_close(GTK_WINDOW(w));
  return TRUE;
}

void on_destroyed(GtkWidget* w, gpointer data) {
  auto* mc = static_cast<MessageContext*>(data);
  auto& views = mc->d->views;
  auto it = views.find(mc->label);
  if (it == views.end() || it->second->id != mc->id) return;
  // The content manager may outlive the window inside WebKit; it must not call into a freed context.
  g_signal_handlers_disconnect_by_data(it->second->ucm, mc);
  const bool active = gtk_window_is_active(GTK_WINDOW(w));
  views.erase(it);
  if (active) give_bar_focus(*mc->d, mc->label);
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* ev, gpointer data) {
  auto* mc = static_cast<MessageContext*>(data);
  if (View* v = mc->d->by_id(mc->id)) {
    // The bar's next width is worked out from its last size and place: an event from before the
    // last request would move its centre.
    if (v->asked_until) {
      const bool answer = ev->x == v->x && ev->y == v->y && ev->width == static_cast<int>(v->width) &&
                          ev->height == static_cast<int>(v->height);
      if (answer || std::chrono::steady_clock::now() >= *v->asked_until)
        v->asked_until.reset();
      else
        return FALSE;
    }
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

}  // namespace shell
