// The tray icon and its menu: the built-in image written where the indicator can read it, the
// entries of the window module's tray menu, and whether a tray host is there to show it.
#include "shell/gtk_shell_impl.h"

#include "shell/assets.h"
#include "window/tray_menu.h"

#include <gdk/gdkx.h>
#include <libayatana-appindicator/app-indicator.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>

// The tray image, embedded at build time.
extern const shell::EmbeddedFile ostrel_embedded_icon_files[];
extern const std::size_t ostrel_embedded_icon_count;

namespace shell {

namespace {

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

void on_tray_item(GtkMenuItem* item, gpointer data) {
  auto* d = static_cast<GtkShell::Impl*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "ostrel-id"));
  if (id) window::on_tray_menu_event(d->app, id);
}

}  // namespace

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
  d_->tray_shown = tray_visible();
  for (auto& [label, v] : d_->views) apply_skip_taskbar(*d_, *v, GTK_WINDOW(v->window));
  if (d_->tray_shown)
    log()->info("[Tray] System tray created successfully");
  else
    log()->warn("[Tray] No system tray host is running (no StatusNotifierWatcher on the session bus and no XEmbed "
                "system tray on the display): the tray icon is not visible; a second start of the program shows the "
                "recorder bar and the dashboard");
}

GtkWidget* GtkShell::tray_menu() const { return d_->tray_menu; }

bool GtkShell::tray_visible() { return d_->indicator && (tray_host_present() || xembed_tray_present()); }

void GtkShell::set_tray_text(const std::string& id, const std::string& text) {
  auto it = d_->tray_items.find(id);
  if (it != d_->tray_items.end()) gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), text.c_str());
}

}  // namespace shell
