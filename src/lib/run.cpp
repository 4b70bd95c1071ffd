#include "lib/run.h"

#include "audio/device_monitor/device_monitor.h"
#include "audio/fsm/session.h"
#include "lib/permission_commands.h"
#include "lib/recording_commands.h"
#include "auth/oauth/auth_state.h"
#include "commands/db/db_commands.h"
#include "commands/models/model_commands.h"
#include "commands/recording/recording_commands.h"
#include "commands/storage/storage_commands.h"
#include "commands/transcript/transcript_commands.h"
#include "core/log.h"
#include "core/paths.h"
#include "db/database.h"
#include "db/tasks.h"
#include "lib/core_commands.h"
#include "lib/recording_files.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <csignal>

namespace ostrel {

namespace {

const auto& log() {
  static auto l = core::logger("ostrel");
  return l;
}

// A shell without windows: events are logged, main-thread work runs on a serial thread.
class HeadlessShell : public core::Shell {
 public:
  void emit(const std::string& event, const core::json& payload) override {
    log()->debug("event {} {}", event, payload.dump());
  }
  void run_on_main(std::function<void()> fn) override { main_.post(std::move(fn)); }
  void exit(int code) override {
    code_ = code;
    exiting_ = true;
  }
  void restart() override {
    char* argv[] = {const_cast<char*>("/proc/self/exe"), nullptr};
    execv("/proc/self/exe", argv);
    log()->error("restart failed");
  }
  bool exiting() const { return exiting_; }
  int code() const { return code_; }

 private:
  runtime::SerialThread main_;
  std::atomic<bool> exiting_{false};
  std::atomic<int> code_{0};
};

}  // namespace

void register_commands(dispatch::Dispatcher& d) {
  register_core_commands(d);
  commands::db::register_db_commands(d);
  commands::storage::register_storage_commands(d);
  commands::recording::register_recording_commands(d);
  register_recording_file_commands(d);
  commands::transcript::register_transcript_commands(d);
  audio::device_monitor::register_commands(d);
  register_recording_commands(d);
  register_permission_commands(d);
  commands::models::register_model_commands(d);
}

void open_database_step(const core::AppHandle& app, state::AppState& st) {
  std::shared_ptr<db::Database> database;
  try {
    auto file = core::paths::database_dir() / "recordings.db";
    database = app->runtime().block_on(db::Database::open(file));
  } catch (const std::exception& e) {
    log()->error("Failed to initialize database: {}", e.what());
    return;
  }
  log()->info("Database initialized successfully");
  st.database = database;
  app->manage(database);
  db::spawn_checkpoint_task(app, database);
  db::AutoDelete(app, database, st.current_recording_id).spawn();
}

void setup(const core::AppHandle& app, const state::SessionMachineFactory& make_machine, const SetupHooks& hooks) {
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

int run() {
  core::init_logging();
  // Signals are taken by sigtimedwait below, so block them before any thread starts.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  auto rt = std::make_shared<runtime::Runtime>();
  auto shell = std::make_shared<HeadlessShell>();
  auto app = core::App::create({rt, shell, {}});
  auto dispatcher = std::make_shared<dispatch::Dispatcher>(app);
  register_commands(*dispatcher);
  app->manage(dispatcher);
  setup(app, audio::fsm::make_session_machine);
  log()->info("[START] Ostrel Recorder running without windows; stop it with Ctrl+C");

  timespec tick{0, 200'000'000};
  while (!shell->exiting()) {
    if (sigtimedwait(&sigs, nullptr, &tick) > 0) break;
  }
  rt->stop();
  return shell->code();
}

}  // namespace ostrel
