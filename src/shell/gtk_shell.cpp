// The application shell on GTK: one GtkApplication whose first activation runs the start-up and
// every later one (a second launch) opens the dashboard; work posted to the main loop; exit and
// restart after the running recording is stopped.
#include "shell/gtk_shell_impl.h"

#include "shell/exit.h"

#include "os/process.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace shell {

namespace {

// This process's arguments as it was started, argv[0] first.
std::vector<std::string> command_line() {
  std::vector<std::string> out;
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  for (std::string a; std::getline(f, a, '\0');) out.push_back(a);
  return out;
}

// Replaces the process with a new run of the same executable file, under its own name and with the
// arguments it was started with.
void restart_process(const std::vector<std::string>& argv) {
  // The new run binds the service's port, takes the instance lock and opens the database again:
  // none of this run's descriptors may stay open in it.
  os::replace_with_self(argv);
  log()->error("Restart failed: {}", std::strerror(errno));
}

// Tells the user, in a dialog of its own, why the program cannot start, and waits until it is
// closed: started from the desktop, nobody reads its standard error. The windows already made go
// first, since nothing answers in them.
void show_start_failure(const std::map<std::string, std::unique_ptr<View>>& views, const std::string& why) {
  for (auto& [label, view] : views) gtk_widget_hide(view->window);
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s",
                                             "Ostrel Recorder cannot start");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", why.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Ostrel Recorder cannot start");
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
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

GtkShell::GtkShell(ShellOptions opts) : d_(std::make_unique<Impl>()) {
  if (!opts.page) opts.page = PageBundle::embedded();
  d_->opts = std::move(opts);
}

GtkShell::~GtkShell() {
  if (d_->gapp) g_object_unref(d_->gapp);
}

int GtkShell::run(std::function<void()> startup) {
  // After a restart this process still has the replaced run's web processes as children.
  if (const auto n = os::reap_inherited_children("WebKit", std::chrono::seconds(5)))
    log()->info("[Restart] Reaping {} processes of the run this one replaced", n);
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
                         show_start_failure(d->views, e.what());
                         ::_exit(1);
                       }
                       return;
                     }
                     bool visible = false;
                     for (auto& [k, v] : d->views) visible = visible || gtk_widget_get_visible(v->window);
                     log()->info("[Window] The program was started again, opening the dashboard (has_visible_windows: {})",
                                visible);
                     // Without a tray host the tray's menu cannot be reached: the bar, which may be
                     // hidden until a meeting, is shown too, so a recording can always be started.
                     auto* ws = dynamic_cast<window::WindowSystem*>(&d->app->shell());
                     if (ws && !ws->tray_visible() && ws->exists(window::kMain) && !ws->is_visible(window::kMain)) {
                       ws->show(window::kMain);
                       log()->info("[Window] No tray on this desktop: showing the recorder bar");
                       d->app->emit("window-manually-shown", nullptr);
                     }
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

}  // namespace shell
