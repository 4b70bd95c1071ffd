#include "lib/run.h"
#include "lib/allocator.h"
#include "lib/instance_lock.h"

#include "audio/fsm/session.h"
#include "auth/oauth/auth_state.h"
#include "recorder/in_flight.h"
#include "recorder/recovery.h"
#include "recorder/retention.h"
#include "core/log.h"
#include "core/paths.h"
#include "db/database.h"
#include "db/tasks.h"
#include "net/http.h"
#include "shell/gtk_shell.h"
#include "shell/web_heap.h"
#include "window/window.h"

#include <glib-unix.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>

namespace ostrel {

namespace {

const auto& log() { return core::module_logger<"ostrel">(); }

// The built-in configuration the shell starts from.
struct AppConfig {
  window::WindowSpec main;
  std::shared_ptr<const shell::PageBundle> page;
};

AppConfig build_config() {
  AppConfig c;
  c.main = window::main_window_spec();
  c.page = shell::PageBundle::embedded();
  if (c.page->size() == 0 || !c.page->read("/index.html")) throw core::Error("the embedded page has no index.html");
  return c;
}

// Builds the configuration on its own thread with an 8 MiB stack; a failure there ends the
// process with status 101.
AppConfig build_config_on_thread() {
  struct Job {
    AppConfig config;
    std::string error;
    bool failed = false;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t t;
  auto body = +[](void* p) -> void* {
    auto* j = static_cast<Job*>(p);
    pthread_setname_np(pthread_self(), "build-config");
    try {
      j->config = build_config();
    } catch (const std::exception& e) {
      j->failed = true;
      j->error = e.what();
    }
    return nullptr;
  };
  if (pthread_create(&t, &attr, body, &job) != 0) {
    std::fprintf(stderr, "failed to spawn the configuration thread\n");
    std::exit(101);
  }
  pthread_attr_destroy(&attr);
  pthread_join(t, nullptr);
  if (job.failed) {
    std::fprintf(stderr, "the application configuration panicked during creation: %s\n", job.error.c_str());
    std::exit(101);
  }
  return job.config;
}

}  // namespace

namespace {

// The plain words for the page when the library had to start again.
std::string library_notice(const std::optional<std::filesystem::path>& set_aside, std::size_t read_back,
                           std::size_t relisted) {
  std::string text;
  if (set_aside) {
    text = "The recordings library's database file is damaged. The damaged file was kept as " + set_aside->string() +
           " and a new library was started, so you can record again.";
    text += read_back == 1 ? std::string(" 1 recording was read back from the damaged file.")
                           : " " + std::to_string(read_back) + " recordings were read back from the damaged file.";
  } else {
    text = "The recordings library did not list every recording on disk.";
  }
  if (relisted == 1) text += " 1 recording was found in its folder and listed again.";
  if (relisted > 1) text += " " + std::to_string(relisted) + " recordings were found in their folders and listed again.";
  return text;
}

// Tells the user (the main window's page, queued until it listens) what the library got back.
void tell_library_rebuilt(const core::AppHandle& app, const std::optional<std::filesystem::path>& set_aside,
                          std::size_t read_back, std::size_t relisted) {
  const auto text = library_notice(set_aside, read_back, relisted);
  log()->warn("{}", text);
  app->emit("library-rebuilt",
            core::json{{"message", text},
                       {"setAside", set_aside ? core::json(core::paths::path_text(*set_aside)) : core::json(nullptr)},
                       {"relisted", relisted}});
}

}  // namespace

void open_database_step(const core::AppHandle& app, state::AppState& st) {
  db::Opened opened;
  try {
    auto file = core::paths::database_dir() / "recordings.db";
    opened = app->runtime().block_on(db::open_setting_aside_damaged(file));
  } catch (const std::exception& e) {
    log()->error("Failed to initialize database: {}", e.what());
    return;
  }
  auto database = opened.db;
  log()->info("Database initialized successfully");
  // Every recording folder without a row is listed again: the library was replaced, deleted or
  // moved, or a folder came back from the trash.
  std::size_t relisted = 0;
  try {
    relisted =
        app->runtime().block_on(recorder::relist_recording_folders(app, database, st.keep_audio_files->get())).size();
  } catch (const std::exception& e) {
    log()->error("Failed to list the recordings folders again: {}", e.what());
  }
  if (opened.set_aside || relisted > 0) tell_library_rebuilt(app, opened.set_aside, opened.read_back, relisted);
  // A statement that finds the file damaged later has it replaced as at start-up; then the folders
  // whose rows could not be read back are listed again, and the user is told.
  database->on_replaced([app, weak = std::weak_ptr<db::Database>(database), keep = st.keep_audio_files,
                         current = st.current_recording_id](const db::Replaced& r) {
    auto relist = [app, weak, keep, current, r]() -> runtime::Awaitable<void> {
      // A running recording's folder is never mended or listed: the folders wait until nothing
      // records, and no start begins meanwhile (one is refused as while another starts).
      std::optional<recorder::StartClaim> no_start;
      for (;;) {
        if (!current->get()) {
          no_start.emplace(recorder::in_flight(app));
          if (*no_start && !current->get()) break;
          no_start.reset();
        }
        co_await runtime::sleep_for(std::chrono::seconds(1));
      }
      auto db = weak.lock();
      if (!db) co_return;
      std::size_t relisted = 0;
      try {
        auto listing = recorder::relist_recording_folders(app, db, keep->get());
        relisted = (co_await std::move(listing)).size();
      } catch (const std::exception& e) {
        log()->error("Failed to list the recordings folders again: {}", e.what());
      }
      tell_library_rebuilt(app, r.set_aside, r.read_back, relisted);
    };
    runtime::spawn(app->executor(), std::move(relist));
  });
  // Before anything lists or removes recordings: one that a killed run left without an end gets
  // headers that describe all its audio and its row finished.
  try {
    app->runtime().block_on(
        recorder::finish_interrupted_recordings(app, database, st.keep_audio_files->get()));
  } catch (const std::exception& e) {
    log()->error("Failed to finish interrupted recordings: {}", e.what());
  }
  st.database = database;
  app->manage(database);
  db::spawn_checkpoint_task(app, database);
  recorder::AutoDelete(app, database, st.current_recording_id).spawn();
}

void setup(const core::AppHandle& app, const state::SessionMachineFactory& make_machine, const SetupHooks& hooks) {
  // Before anything reads or repairs the recordings: a copy from another desktop session may be
  // recording into the same folder.
  std::filesystem::path app_data;
  try {
    app_data = app->app_data_dir();
  } catch (const std::exception& e) {
    log()->warn("No app data folder to lock: {}", e.what());
  }
  if (!app_data.empty()) app->manage(InstanceLock::acquire(app_data));
  if (hooks.place_main_window) {
    try {
      hooks.place_main_window();
    } catch (const std::exception& e) {
      log()->error("Failed to setup window positioning: {}", e.what());
    }
  }
  auto st = state::AppState::create(app, make_machine);
  open_database_step(app, st);
  if (hooks.apply_menu_bar_mode) hooks.apply_menu_bar_mode(st.menu_bar_mode->get());
  app->manage(std::make_shared<state::StateMutex>(std::move(st)));
  app->manage(std::make_shared<auth::oauth::AuthSlot>());
  if (hooks.build_tray) hooks.build_tray();
}

SetupHooks shell_setup_hooks(const std::shared_ptr<window::WindowSystem>& ws, std::function<void()> build_tray) {
  SetupHooks h;
  h.place_main_window = [ws] { window::setup_main_window(*ws); };
  h.apply_menu_bar_mode = [ws](bool on) {
    if (!on || !ws->exists(window::kMain)) return;
    try {
      ws->hide(window::kMain);
    } catch (const std::exception&) {
      // A main window that cannot be hidden stays shown; the tray still runs in menu bar mode.
    }
    core::logger("tray")->info("[Tray] Menu bar mode enabled, hiding main window on startup");
  };
  h.build_tray = std::move(build_tray);
  return h;
}

int run() {
  tune_allocator();
  ostrel_limit_web_garbage();
  core::init_logging();
  auto config = build_config_on_thread();

  auto rt = std::make_shared<runtime::Runtime>();
  shell::ShellOptions opts;
  opts.page = config.page;
  auto gtk = std::make_shared<shell::GtkShell>(opts);
  auto app = core::App::create({rt, gtk, {}});
  auto dispatcher = std::make_shared<dispatch::Dispatcher>(app);
  register_commands(*dispatcher);
  app->manage(dispatcher);
  app->manage<window::WindowSystem>(gtk);
  gtk->attach(app, dispatcher);
  install_plugins(gtk->bridge());

  g_unix_signal_add(SIGTERM, +[](gpointer p) -> gboolean {
    static_cast<shell::GtkShell*>(p)->exit(0);
    return G_SOURCE_REMOVE;
  }, gtk.get());
  g_unix_signal_add(SIGINT, +[](gpointer p) -> gboolean {
    static_cast<shell::GtkShell*>(p)->exit(0);
    return G_SOURCE_REMOVE;
  }, gtk.get());

  const int status = gtk->run([&] {
    gtk->build(config.main);
    setup(app, audio::fsm::make_session_machine,
          shell_setup_hooks(gtk, [gtk] { gtk->build_tray(); }));
  });
  // The windows are gone: no peer may keep the process from ending.
  net::end_transfers();
  rt->stop();
  return status;
}

}  // namespace ostrel
