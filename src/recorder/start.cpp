#include "recorder/in_flight.h"
#include "recorder/log.h"
#include "recorder/recorder.h"

#include "audio/platform/audio_platform.h"
#include "core/paths.h"
#include "db/recording_files.h"
#include "memory_profiler/memory_profiler.h"
#include "transcription/server.h"

#include <fmt/format.h>

#include <fstream>
#include <utility>

// g++ 12 mistakes Asio's coroutine frame allocator (aligned_new with its matching delete) for a
// mismatch in the large start coroutine.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace recorder {

namespace files = db::recording_files;

std::string describe(const MeetingContext& c) {
  std::string att;
  for (std::size_t i = 0; i < c.attendees.size(); ++i) att += (i ? ", " : "") + core::json(c.attendees[i]).dump();
  return fmt::format(
      "MeetingContext {{ event_id: {}, event_title: {}, start_time: {}, end_time: {}, attendees: [{}], meeting_url: {} }}",
      core::json(c.event_id).dump(), core::json(c.event_title).dump(), c.start_time, c.end_time, att,
      core::some_or_none(c.meeting_url));
}

std::string recording_id_at(core::time::Nanos t) { return "recording_" + core::time::format_utc(t, "%Y%m%d_%H%M%S"); }

std::string default_title_at(core::time::Nanos t) {
  return "Recording " + core::time::format_local(t, "%B %d, %Y at %I:%M %p");
}

namespace {

runtime::Awaitable<void> sleep_to_next_second() {
  const auto now = core::time::now();
  const auto next = std::chrono::floor<std::chrono::seconds>(now) + std::chrono::seconds(1);
  co_await runtime::sleep_for(next - now + std::chrono::milliseconds(1));
}

// Whether the sound server answers: without it neither the microphone nor system audio can ever
// deliver. May wait for the connection (up to 3 s): runs on the blocking pool.
std::optional<std::string> sound_server_problem() {
  try {
    audio::platform::default_host()->devices();
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

// The recording's folder, made and shown writable before anything is started, so that a folder
// the save task cannot write fails the start instead of a recording that keeps nothing. A folder
// made here is removed again unless the start succeeds.
class RecordingFolder {
 public:
  // Throws core::Error with the reason.
  explicit RecordingFolder(const std::filesystem::path& dir) : dir_(dir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const bool existed = fs::exists(dir_, ec);
    core::paths::create_private_dirs(dir_, ec);
    if (ec) throw core::Error("cannot create " + dir_.string() + ": " + ec.message());
    made_ = !existed;
    const auto probe = dir_ / ".write-check";
    {
      std::ofstream out(probe, std::ios::binary | std::ios::trunc);
      out << 'x';
      out.flush();
      if (!out) {
        discard();
        throw core::Error("cannot write in " + dir_.string());
      }
    }
    fs::remove(probe, ec);
  }
  ~RecordingFolder() { discard(); }
  void keep() { made_ = false; }

 private:
  void discard() {
    std::error_code ec;
    if (made_) std::filesystem::remove_all(dir_, ec);
    made_ = false;
  }
  std::filesystem::path dir_;
  bool made_ = false;
};

// Claims the start: refused while a recording runs or another start is storing its own.
runtime::Awaitable<std::unique_ptr<StartClaim>> claim_start(state::StateMutex& st, const core::AppHandle& app) {
  auto g = co_await st.lock();
  if (auto cur = g->current_recording_id->get()) {
    log()->warn("[START] Already recording (id={}), ignoring duplicate start request", *cur);
    throw core::Error("Already recording");
  }
  auto claim = std::make_unique<StartClaim>(in_flight(app));
  if (!*claim) {
    log()->warn("[START] Another start is storing its recording, ignoring duplicate start request");
    throw core::Error("Already recording");
  }
  co_return claim;
}

// A failure of the row's storage, as the start reports it.
[[noreturn]] void fail_to_create(const core::Error& e) {
  log()->error("Failed to create recording in database: {}", e.what());
  throw core::Error(std::string("Failed to create recording: ") + e.what());
}

struct NewId {
  std::string id;
  core::time::Nanos at;
};

// The id has a resolution of one second: a start in the second of an earlier recording waits for
// the next second instead of replacing that recording's row and audio.
runtime::Awaitable<NewId> unused_recording_id(db::Database& db, const core::AppHandle& app) {
  for (;;) {
    const auto t = core::time::now();
    auto id = recording_id_at(t);
    bool taken = false;
    try {
      auto lookup = db.get_recording(id);
      taken = (co_await std::move(lookup)).has_value();
    } catch (const core::Error& e) {
      fail_to_create(e);
    }
    if (!taken) {
      try {
        taken = std::filesystem::exists(files::recording_folder(app, id));
      } catch (const std::exception&) {
        // Without an app data folder no recording folder can hold the id (and the start fails).
      }
    }
    if (!taken) co_return NewId{std::move(id), t};
    log()->info("[START] Recording id {} is already taken; using the next second", id);
    co_await sleep_to_next_second();
  }
}

runtime::Awaitable<void> require_sound_server(const core::AppHandle& app) {
  auto probe = [] { return sound_server_problem(); };
  auto check = app->runtime().spawn_blocking(probe);
  if (auto problem = co_await std::move(check)) {
    log()->error("[START] No sound server is reachable: {}", *problem);
    throw core::Error("Failed to start recording: no sound server is reachable (" + *problem + ")");
  }
}

std::unique_ptr<RecordingFolder> writable_folder(const core::AppHandle& app, const std::string& id) {
  try {
    return std::make_unique<RecordingFolder>(files::recording_folder(app, id));
  } catch (const core::Error& e) {
    log()->error("[START] The recording folder cannot be written: {}", e.what());
    throw core::Error(std::string("Failed to create recording: the recording folder cannot be written: ") + e.what());
  }
}

db::Recording new_row(const NewId& n, const std::optional<MeetingContext>& ctx) {
  db::Recording row;
  row.id = n.id;
  row.created_at = n.at;
  row.visited_at = core::time::now();
  row.record_start = core::time::now();
  row.title = ctx ? ctx->event_title : default_title_at(n.at);
  if (ctx) {
    row.event_id = ctx->event_id;
    row.event_title = ctx->event_title;
    row.event_start_time = ctx->start_time;
    row.event_end_time = ctx->end_time;
    row.event_attendees = core::json(ctx->attendees).dump();
    row.meeting_url = ctx->meeting_url;
  }
  return row;
}

runtime::Awaitable<void> insert_row(db::Database& db, db::Recording row) {
  const auto id = row.id;
  try {
    auto insert = db.create_recording(std::move(row));
    co_await std::move(insert);
  } catch (const core::Error& e) {
    fail_to_create(e);
  }
  log()->info("Successfully created recording in database: {}", id);
}

// Removes the row of a start that recorded nothing (its folder goes with the start's
// `RecordingFolder`) and has the page read the status again.
runtime::Awaitable<void> remove_unstarted(db::Database& db, const core::AppHandle& app, const std::string& id) {
  try {
    auto remove = db.delete_recording(id);
    co_await std::move(remove);
    log()->info("[START] Removed recording {}, which never started", id);
  } catch (const core::Error& e) {
    log()->error("[START] Failed to remove recording {}, which never started: {}", id, e.what());
  }
  app->emit("force-status-update", nullptr);
}

// The rollback of a start whose session could not start: nothing was recorded, so the current id
// is cleared and the new row goes.
runtime::Awaitable<void> undo_start(state::AppState& state, db::Database& db, const core::AppHandle& app,
                                    const std::string& id) {
  state.current_recording_id->set(std::nullopt);
  log()->error("[START] The recording session could not start; cleared current_recording_id");
  auto removing = remove_unstarted(db, app, id);
  co_await std::move(removing);
}

// A stop that gave up waiting for this start handed itself to it: the start ends here, before
// anything records.
[[noreturn]] void stopped_before_start(const std::string& id) {
  log()->warn("[START] A stop came while recording {} was starting; it ends without recording", id);
  throw core::Error(kStoppedBeforeStartText);
}

runtime::Awaitable<void> ensure_transcription_service(state::AppState& state, const core::AppHandle& app) {
  if (state.transcription_server) co_return;
  auto serve = transcription::server::start_transcription_service(
      app, [](const std::string& label) { memory_profiler::log_memory_usage(label); });
  auto server = co_await std::move(serve);
  if (server) state.transcription_server = std::move(server);
}

}  // namespace

// A start, step by step: the claim, a free id, the sound server, the folder, the row; then, under
// the state mutex, the current id and the session, undone when the session does not start.
runtime::Awaitable<std::string> start(std::shared_ptr<state::StateMutex> st, std::shared_ptr<db::Database> db,
                                      core::AppHandle app, StartRequest req) {
  log()->info(
      "Starting recording with params: mic_device_id={}, speaker_device_id={}, mic_muted={}, speaker_muted={}, meeting_context={}",
      core::some_or_none(req.mic), core::some_or_none(req.spk), req.mic_muted, req.spk_muted,
      req.ctx ? "Some(" + describe(*req.ctx) + ")" : "None");
  auto claiming = claim_start(*st, app);
  auto claim = co_await std::move(claiming);
  auto choosing = unused_recording_id(*db, app);
  const NewId n = co_await std::move(choosing);
  auto checking = require_sound_server(app);
  co_await std::move(checking);
  auto folder = writable_folder(app, n.id);
  auto row = new_row(n, req.ctx);
  if (claim->stopped()) stopped_before_start(n.id);
  in_flight(app)->note_start(n.id, runtime::Clock::now());
  auto inserting = insert_row(*db, std::move(row));
  co_await std::move(inserting);

  auto g = co_await st->lock();
  if (claim->stopped()) {
    claim->end();
    auto removing = remove_unstarted(*db, app, n.id);
    co_await std::move(removing);
    stopped_before_start(n.id);
  }
  g->current_recording_id->set(n.id);
  claim->end();
  log()->info("[START] Set current_recording_id to: {}", n.id);
  app->emit("force-status-update", nullptr);
  log()->info("[START] Calling state_guard.start_recording");
  auto starting = g->start_recording(n.id, req.mic, req.spk, req.mic_muted, req.spk_muted);
  co_await std::move(starting);
  if (g->session_machine->state() == state::SessionState::Idle) {
    // Nothing captures: report it instead of a recording that runs without audio.
    auto undoing = undo_start(*g, *db, app, n.id);
    co_await std::move(undoing);
    throw core::Error("Failed to start the recording session");
  }
  folder->keep();
  log()->info("[START] state_guard.start_recording completed");
  app->emit("recording-started", nullptr);
  app->emit("started", nullptr);
  log()->info("[START] Emitted recording-started event");
  app->emit("force-status-update", nullptr);
  log()->info("[START] Emitted force-status-update event");
  auto serving = ensure_transcription_service(*g, app);
  co_await std::move(serving);
  co_return n.id;
}

}  // namespace recorder
