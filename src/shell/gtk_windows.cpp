// The shell's windows: building one for a window specification (its web view, toolkit window and
// handlers), and the window system's operations on a window by its label.
#include "shell/gtk_shell_impl.h"

#include "shell/navigation.h"
#include "window/opener.h"
#include "window/tray_menu.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace shell {

namespace {

// A window that the user cannot resize is as large as its size request: that request, not the web
// view's own (WebKit asks for 200 px), is the size the window takes.
void apply_size(GtkWidget* w, bool resizable, int width, int height) {
  if (!resizable) gtk_widget_set_size_request(w, width, height);
  gtk_window_resize(GTK_WINDOW(w), width, height);
}

// A framed window's frame as the window manager drew it, from the window's place on the screen.
window::FrameExtents drawn_frame(GdkWindow* gw, GdkRectangle& frame) {
  gdk_window_get_frame_extents(gw, &frame);
  int cx = 0, cy = 0;
  gdk_window_get_origin(gw, &cx, &cy);
  const int cw = gdk_window_get_width(gw), ch = gdk_window_get_height(gw);
  return {static_cast<double>(cx - frame.x), static_cast<double>(frame.x + frame.width - cx - cw),
          static_cast<double>(cy - frame.y), static_cast<double>(frame.y + frame.height - cy - ch)};
}

// A fitted window, shortly after it was mapped (the window manager has framed it by then): when its
// frame came out larger than the one it was fitted with, the window is made smaller to keep within
// the box it was given, and the frame is remembered for the next window.
gboolean refit_once_framed(gpointer data) {
  std::unique_ptr<MessageContext> mc(static_cast<MessageContext*>(data));
  View* v = mc->d->by_id(mc->id);
  if (!v || !v->fit_box) return G_SOURCE_REMOVE;
  GdkWindow* gw = gtk_widget_get_window(v->window);
  const GdkRectangle box = *v->fit_box;
  v->fit_box.reset();
  if (!gw || !gtk_widget_get_mapped(v->window)) return G_SOURCE_REMOVE;
  GdkRectangle frame{};
  const auto e = drawn_frame(gw, frame);
  if (e.left + e.right + e.top + e.bottom > 0) mc->d->wm_frame = e;
  const bool inside = frame.x >= box.x && frame.y >= box.y && frame.x + frame.width <= box.x + box.width &&
                      frame.y + frame.height <= box.y + box.height;
  if (inside) return G_SOURCE_REMOVE;
  log()->debug("[Window] '{}' came out {}x{} at {},{} over {}x{} at {},{}", v->label, frame.width, frame.height,
               frame.x, frame.y, box.width, box.height, box.x, box.y);
  const int w = std::max(1, box.width - static_cast<int>(e.left + e.right));
  const int h = std::max(1, box.height - static_cast<int>(e.top + e.bottom));
  if (v->min_size) {
    GdkGeometry g{};
    g.min_width = std::min(v->min_size->first, w);
    g.min_height = std::min(v->min_size->second, h);
    gtk_window_set_geometry_hints(GTK_WINDOW(v->window), nullptr, &g, GDK_HINT_MIN_SIZE);
  }
  v->width = w;
  v->height = h;
  apply_size(v->window, v->resizable, w, h);
  gtk_window_move(GTK_WINDOW(v->window), box.x, box.y);
  log()->info("[Window] '{}' fitted again to its frame ({}+{}, {}+{}): {}x{} at {},{}", v->label, e.left, e.right,
              e.top, e.bottom, w, h, box.x, box.y);
  return G_SOURCE_REMOVE;
}

// How long the X server and a window manager may take to answer a change of size or place.
constexpr std::chrono::milliseconds kAnswerTime{500};

// Openbox's and most themes' frames: a title bar and thin borders. Used until a framed window has
// shown the real one.
constexpr window::FrameExtents kTypicalFrame{4, 4, 28, 4};

}  // namespace

window::FrameExtents GtkShell::frame_extents(const window::WindowSpec& spec) {
  // A window without decorations, or one whose page draws the title bar (no frame of the window
  // manager), has none.
  if (!spec.decorations || spec.hidden_title) return {};
  return d_->wm_frame.value_or(kTypicalFrame);
}

bool GtkShell::exists(const std::string& label) { return d_->views.count(label) > 0; }

void GtkShell::clear_sign_in_web_data(std::function<void(const std::string& error)> done) {
  if (!d_->sign_in_ctx) return done("");  // no sign-in window yet: nothing is kept
  using Done = std::function<void(const std::string&)>;
  WebKitWebsiteDataManager* mgr = webkit_web_context_get_website_data_manager(d_->sign_in_ctx);
  auto finished = +[](GObject* source, GAsyncResult* res, gpointer data) {
    std::unique_ptr<Done> done(static_cast<Done*>(data));
    GError* err = nullptr;
    webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), res, &err);
    std::string text = err ? err->message : "";
    if (err) g_error_free(err);
    (*done)(text);
  };
  webkit_website_data_manager_clear(mgr, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr, finished, new Done(std::move(done)));
}

std::vector<std::string> GtkShell::labels() {
  std::vector<std::string> out;
  for (auto& [k, v] : d_->views) out.push_back(k);
  return out;
}

void GtkShell::build(const window::WindowSpec& asked) {
  if (exists(asked.label)) throw core::Error("a window with label `" + asked.label + "` already exists");
  // A window centred on the screen is fitted to the part of it that the bar leaves free.
  const window::WindowSpec spec = window::fit_to_screen(*this, asked);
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
  if (v->bridge) connect_bridge(*d_, *v, mc);
  WebKitWebContext* ctx = v->bridge ? d_->ctx : d_->ensure_sign_in_context();
  v->web =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", v->ucm, nullptr));
  WebKitSettings* s = webkit_web_view_get_settings(v->web);
  webkit_settings_set_enable_developer_extras(s, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(s, FALSE);
  if (d_->software_gl) webkit_settings_set_hardware_acceleration_policy(s, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // The page's console goes to standard output when asked for (diagnosing a page).
  if (std::getenv("OSTREL_WEBKIT_CONSOLE")) webkit_settings_set_enable_write_console_messages_to_stdout(s, TRUE);
  g_signal_connect(v->web, "load-changed", G_CALLBACK(on_load_changed), mc);
  g_signal_connect(v->web, "web-process-terminated", G_CALLBACK(on_web_process_terminated), mc);
  g_signal_connect(v->web, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
  if (v->bridge) connect_view_calls(*v, mc);
  // The web view's own menu (Back, Forward, Reload...) never shows: a page draws the menus it has,
  // from the right button or the menu key, and a window without one shows none.
  g_signal_connect(v->web, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                                          WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                   nullptr);
  g_object_unref(v->ucm);  // the web view holds it from here on
  // The sign-in window follows its provider's pages; the application's windows stay on their own.
  if (v->bridge) keep_on_app_origin(v->web);
  if (spec.on_navigation) watch_navigations(v->web, spec.on_navigation);
  if (spec.on_load_failed) watch_load_failures(v->web, spec.on_load_failed);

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
    v->min_size = {{g.min_width, g.min_height}};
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
  apply_skip_taskbar(*d_, *v, GTK_WINDOW(w));
  gtk_window_set_focus_on_map(GTK_WINDOW(w), spec.focused);
  if (spec.position) {
    const auto frame = frame_extents(spec);
    v->x = static_cast<int>(spec.position->first);
    v->y = static_cast<int>(spec.position->second);
    v->placed = true;
    v->fit_box = GdkRectangle{v->x, v->y, static_cast<int>(spec.width + frame.left + frame.right),
                              static_cast<int>(spec.height + frame.top + frame.bottom)};
    gtk_window_move(GTK_WINDOW(w), v->x, v->y);
    log()->info("[Window] '{}' opens {}x{} at {},{} (frame {}+{}, {}+{})", spec.label, spec.width, spec.height, v->x,
                v->y, frame.left, frame.right, frame.top, frame.bottom);
    auto mapped = +[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
      g_timeout_add(150, refit_once_framed, new MessageContext(*static_cast<MessageContext*>(data)));
      return FALSE;
    };
    g_signal_connect(w, "map-event", G_CALLBACK(mapped), mc);
  } else if (spec.centered) {
    gtk_window_set_position(GTK_WINDOW(w), GTK_WIN_POS_CENTER);
  }
  if (spec.transparent) {
    // With a compositor the page's transparent parts (the notch bar's rounded corners) show the
    // desktop. Without one nothing can show through, and a web view with a clear background keeps
    // whatever it drew there before (a corner of the floating bar's last frame): it paints them
    // black instead, the same on every frame.
    GdkScreen* screen = gtk_widget_get_screen(w);
    GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
    const bool composited = rgba && gdk_screen_is_composited(screen);
    if (composited) {
      gtk_widget_set_visual(w, rgba);
      gtk_widget_set_app_paintable(w, TRUE);
    }
    GdkRGBA background{0, 0, 0, composited ? 0.0 : 1.0};
    webkit_web_view_set_background_color(v->web, &background);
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
  // Ctrl+W closes the window, as in other GTK applications (a close request, so the dashboard
  // hides). Not the bar: a bar closed by a stray key could not be found again without a tray.
  if (spec.label != window::kMain) g_signal_connect(w, "key-press-event", G_CALLBACK(on_close_key), nullptr);
  g_signal_connect(w, "delete-event", G_CALLBACK(on_delete), mc);
  g_signal_connect(w, "configure-event", G_CALLBACK(on_configure), mc);
  v->destroy_handler = g_signal_connect(w, "destroy", G_CALLBACK(on_destroyed), mc);
  g_object_weak_ref(G_OBJECT(w), +[](gpointer p, GObject*) { delete static_cast<MessageContext*>(p); }, mc);
  if (d_->gapp) gtk_application_add_window(d_->gapp, GTK_WINDOW(w));

  std::string url = spec.url.empty() ? std::string(kOrigin) + "/index.html" : spec.url;
  // An application window only ever shows the application's page; nothing else is even requested.
  if (v->bridge && !is_app_origin(url.c_str())) {
    log()->warn("[Window] Refused to open {} in the application's window {}", ::window::loggable_url(url),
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
  apply_skip_taskbar(*d_, v, w);
  // GTK forgets a hidden window's position, and a window manager places it anew when it maps
  // again (the bar would come back mid-screen): ask for the place it had, or the one it was given
  // while hidden (notch mode applied to a bar hidden until a meeting). A window manager may keep
  // the place of the window's last mapping over the one asked before the map, so the place is
  // asked for again once the window is mapped.
  const bool was_hidden = !gtk_widget_get_visible(v.window);
  if (v.placed && was_hidden) gtk_window_move(w, v.x, v.y);
  // A window reopened over the message of its crashing page tries its page again.
  if (v.crash_page) {
    v.crash_page = false;
    v.crashes.clear();
    log()->info("[Window] Loading the page of '{}' again", label);
    webkit_web_view_load_uri(v.web, v.url.c_str());
  }
  gtk_widget_show_all(v.window);
  if (v.placed && was_hidden) gtk_window_move(w, v.x, v.y);
}

void apply_skip_taskbar(GtkShell::Impl& d, const View& v, GtkWindow* w) {
  // Without a tray, the window list (Alt+Tab) is the keyboard's only way back to such a window.
  const bool skip = v.skip_taskbar && d.tray_shown;
  gtk_window_set_skip_taskbar_hint(w, skip);
  gtk_window_set_skip_pager_hint(w, skip);
}

void give_bar_focus(GtkShell::Impl& d, const std::string& closing) {
  if (d.exiting || closing == window::kMain) return;
  auto it = d.views.find(window::kMain);
  if (it == d.views.end() || !gtk_widget_get_visible(it->second->window)) return;
  log()->info("[Window] '{}' closed with the focus: the recorder bar takes it", closing);
  gtk_window_present(GTK_WINDOW(it->second->window));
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
  v.asked_until = std::chrono::steady_clock::now() + kAnswerTime;
  // GTK cannot make a window smaller than one pixel.
  apply_size(v.window, v.resizable, std::max(1, static_cast<int>(width)), std::max(1, static_cast<int>(height)));
}

void GtkShell::set_position(const std::string& label, double x, double y) {
  auto& v = d_->at(label);
  v.x = static_cast<int>(std::lround(x));
  v.y = static_cast<int>(std::lround(y));
  v.placed = true;
  v.asked_until = std::chrono::steady_clock::now() + kAnswerTime;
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
  GdkRectangle a;
  gdk_monitor_get_workarea(m, &a);
  const window::PhysicalRect work{a.x * s, a.y * s, a.width * s, a.height * s};
  return window::Monitor{r.x * s, r.y * s, r.width * s, r.height * s, static_cast<double>(s), work};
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

WebKitWebView* GtkShell::web_view(const std::string& label) { return d_->at(label).web; }
GtkWidget* GtkShell::gtk_window(const std::string& label) { return d_->at(label).window; }
window::Level GtkShell::level(const std::string& label) { return d_->at(label).level; }
bool GtkShell::sticky(const std::string& label) { return d_->at(label).sticky; }

}  // namespace shell
