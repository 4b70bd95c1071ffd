/*
 * Builds the application's shared state from the settings store and turns start, stop and mute
 * requests into events for the session machine. Creation reads the settings into plain values
 * first, then puts each in a cell of its own. A start bundles the current id's cell, a way to
 * append transcript lines and a check for the transcription service into a sink that travels with
 * the event. Start, stop and mute set their cell first and then await the machine. They use the
 * cells and the machine without a null check, so they need a state made by create.
 */
#include "state/app_state.h"

#include "core/error.h"
#include "core/log.h"
#include "core/settings.h"
#include "db/database.h"

namespace state {

namespace {

const auto& log() { return core::module_logger<"state">(); }

// One key of the settings file, or empty (with a warning) when the store cannot be opened.
std::optional<core::json> read_key(const core::AppHandle& app, const char* key) {
  try {
    return app->stores().open(core::settings::kSettingsFile)->get(key);
  } catch (const std::exception& e) {
    log()->warn("Failed to load settings store: {}", e.what());
    return std::nullopt;
  }
}

// A key that yields no string counts as High, and so does a word the parser does not know:
// "Medium" gives Medium, "urgent" gives High.
state::ConfidenceLevel read_level(const std::optional<core::json>& v) {
  auto s = core::settings::read_string(v);
  return s ? state::confidence_level_from_str(*s) : state::ConfidenceLevel::High;
}

// Queued, not awaited: the streaming client hands a line on and goes back to its audio at once,
// whatever the database is doing.
runtime::Awaitable<void> append_line(std::shared_ptr<db::Database> database, std::string id, std::string line) {
  database->queue_transcript_line(std::move(id), std::move(line));
  co_return;
}

// Waits for the state's mutex, which the recording's start holds until it has started the
// service, then tells whether the state holds one.
runtime::Awaitable<bool> service_running(core::AppHandle app) {
  auto st = app ? app->try_state<StateMutex>() : nullptr;
  if (!st) co_return false;
  // This wait has no limit. Start is handled with the same mutex held, so code that awaits this
  // check before letting that handling complete would block both sides for good.
  auto guard = co_await st->lock();
  co_return guard->transcription_server != nullptr;
}

}  // namespace

// Leaves transcription_server, database, detection_task and detection_running empty for the caller
// to fill in.
AppState AppState::create(const core::AppHandle& app, const SessionMachineFactory& make_machine) {
  using core::settings::read_bool;
  using core::settings::read_u64;
  using runtime::make_shared_cell;
  AppState s;
  s.session_machine = make_machine(app);

  bool auto_record = read_bool(read_key(app, "auto_record_on_meeting"), false);
  auto advanced = read_key(app, "advanced_detection");
  // Only a stored boolean true selects Advanced. A missing key, false, or another type such as the
  // string "true" gives Basic; Calendar is not chosen here.
  auto mode = advanced && advanced->is_boolean() && advanced->get<bool>() ? state::DetectionMode::Advanced
                                                                          : state::DetectionMode::Basic;
  auto sensitivity = read_level(read_key(app, "detection_sensitivity"));
  auto threshold = read_level(read_key(app, "auto_record_threshold"));
  bool auto_stop = read_bool(read_key(app, "auto_stop_enabled"), false);
  auto grace = read_u64(read_key(app, "meeting_end_grace_period"), 30);
  bool menu_bar = read_bool(read_key(app, "menu_bar_mode"), false);
  bool keep_audio = read_bool(read_key(app, "keep_audio_files"), true);
  bool auto_delete = read_bool(read_key(app, "auto_delete_enabled"), false);
  auto delete_days = read_u64(read_key(app, "auto_delete_days"), 30);

  s.mic_muted = make_shared_cell(false);
  s.speaker_muted = make_shared_cell(false);
  s.is_paused = make_shared_cell(false);
  // The type is spelled out because nullopt alone would deduce a cell of std::nullopt_t, which
  // could not hold an id later.
  s.current_recording_id = make_shared_cell<std::optional<std::string>>(std::nullopt);
  s.meeting_active = make_shared_cell(false);
  s.auto_record_on_meeting = make_shared_cell(auto_record);
  s.detection_mode = make_shared_cell(mode);
  s.detection_sensitivity = make_shared_cell(sensitivity);
  s.auto_record_threshold = make_shared_cell(threshold);
  s.auto_stop_enabled = make_shared_cell(auto_stop);
  s.meeting_end_grace_period = make_shared_cell<std::uint64_t>(grace);
  s.menu_bar_mode = make_shared_cell(menu_bar);
  s.window_manually_shown = make_shared_cell(false);
  s.keep_audio_files = make_shared_cell(keep_audio);
  s.auto_delete_enabled = make_shared_cell(auto_delete);
  s.auto_delete_days = make_shared_cell<std::uint64_t>(delete_days);
  s.app_handle = app;
  return s;
}

runtime::Awaitable<void> AppState::start_recording(std::string session_id, std::optional<std::string> mic_device,
                                                   std::optional<std::string> speaker_device, bool mic_muted_flag,
                                                   bool speaker_muted_flag) {
  log()->info("[AppState] start_recording called with session_id: {}", session_id);
  // Clears a pause left from an earlier recording before the machine sees the new one.
  is_paused->set(false);
  log()->info("[AppState] Sending Start event to FSM");
  TranscriptSink sink;
  // The sink shares the cell instead of copying the id, so its holder sees later changes, such as
  // the id being cleared.
  sink.current_recording_id = current_recording_id;
  // Tested at the start: a database set afterwards does not reach this recording's sink. The
  // lambda holds its own shared pointer, which keeps the database alive as long as the sink.
  if (database)
    sink.append_line = [db = database](std::string id, std::string line) {
      return append_line(db, std::move(id), std::move(line));
    };
  // Captures the application handle, not this, so the check looks the state up again when it runs
  // and sees a service set after the sink was built.
  sink.own_service = [app = app_handle] { return service_running(app); };
  SessionEvent start =
      Start{std::move(session_id), std::move(mic_device), std::move(speaker_device), mic_muted_flag, speaker_muted_flag,
            std::move(sink)};
  co_await session_machine->handle(std::move(start));
  log()->info("[AppState] FSM handle completed");
}

runtime::Awaitable<void> AppState::stop_recording() {
  log()->info("[AppState] stop_recording called");
  is_paused->set(false);
  log()->info("[AppState] Set paused to false");
  log()->info("[AppState] Sending Stop event to FSM");
  SessionEvent stop = Stop{};
  co_await session_machine->handle(std::move(stop));
  log()->info("[AppState] FSM handle completed");
}

runtime::Awaitable<void> AppState::set_mic_muted(bool muted) {
  // The cell changes before the machine is told, so is_mic_muted may already answer the new value
  // while the event is still being handled.
  mic_muted->set(muted);
  SessionEvent ev = SetMicMuted{muted};
  co_await session_machine->handle(std::move(ev));
}

runtime::Awaitable<bool> AppState::is_mic_muted() { co_return mic_muted->get(); }

runtime::Awaitable<StateMutex::Guard> lock_within(StateMutex& state, std::chrono::milliseconds limit) {
  auto g = co_await state.lock_for(limit);
  if (!g) throw core::Error(kLockTimeoutText);
  // The guard is moved out of the optional, which passes the held lock on to the caller; the state
  // stays locked until that guard is released.
  co_return std::move(*g);
}

}  // namespace state
