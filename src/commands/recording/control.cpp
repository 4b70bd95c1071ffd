#include "commands/recording/handlers.h"
#include "commands/recording/log.h"

#include "audio/platform/audio_platform.h"
#include "core/log.h"
#include "core/paths.h"
#include "db/database.h"
#include "commands/recording/stop_task.h"
#include "memory_profiler/memory_profiler.h"
#include "transcription/server.h"
#include "state/app_state.h"

#include <fmt/format.h>

#include <fstream>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

// g++ 12 mistakes Asio's coroutine frame allocator (aligned_new with its matching delete) for a
// mismatch in the large start coroutine.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace dispatch {

commands::recording::MeetingContext Decoder<commands::recording::MeetingContext>::decode(const json& v) {
  commands::recording::MeetingContext c;
  if (v.is_array()) {
    if (v.size() != 6)
      throw DecodeError("invalid length " + std::to_string(v.size()) + ", expected struct MeetingContext with 6 elements");
    c.event_id = Decoder<std::string>::decode(v[0]);
    c.event_title = Decoder<std::string>::decode(v[1]);
    c.start_time = Decoder<std::int64_t>::decode(v[2]);
    c.end_time = Decoder<std::int64_t>::decode(v[3]);
    c.attendees = Decoder<std::vector<std::string>>::decode(v[4]);
    c.meeting_url = Decoder<std::optional<std::string>>::decode(v[5]);
    return c;
  }
  if (!v.is_object()) throw DecodeError("invalid type: " + core::describe_json(v) + ", expected struct MeetingContext");
  c.event_id = field<std::string>(v, "eventId");
  c.event_title = field<std::string>(v, "eventTitle");
  c.start_time = field<std::int64_t>(v, "startTime");
  c.end_time = field<std::int64_t>(v, "endTime");
  c.attendees = field<std::vector<std::string>>(v, "attendees");
  c.meeting_url = field<std::optional<std::string>>(v, "meetingUrl");
  return c;
}

}  // namespace dispatch

namespace commands::recording {

namespace {

// How long quitting waits for the stop tasks once the recording stopped.
constexpr auto kExitFinishWait = std::chrono::seconds(3);

// What runs beside the state for one application: the start between its duplicate check and the
// setting of the current id (one at a time), and the stop tasks that still finish their rows and
// take the last transcript lines. Quitting waits for both.
class InFlight {
 public:
  // The claimed start's handle; none while another start is in progress.
  std::shared_ptr<runtime::Event> begin_start() {
    std::lock_guard l(m_);
    if (start_done_) return nullptr;
    start_done_ = std::make_shared<runtime::Event>();
    return start_done_;
  }
  // Ends the start that `begin_start` gave `claim`; a later start's claim stays.
  void end_start(const std::shared_ptr<runtime::Event>& claim) {
    std::lock_guard l(m_);
    if (!claim || start_done_ != claim) return;
    start_done_->set();
    start_done_.reset();
  }
  // Until no start is in progress, or `deadline`.
  runtime::Awaitable<void> start_ended(runtime::TimePoint deadline) {
    std::shared_ptr<runtime::Event> done;
    {
      std::lock_guard l(m_);
      done = start_done_;
    }
    if (done) co_await done->wait_until(deadline);
  }

  void add_stop_task(runtime::Task t) {
    std::lock_guard l(m_);
    std::erase_if(stop_tasks_, [](const runtime::Task& x) { return x.finished(); });
    stop_tasks_.push_back(std::move(t));
  }
  std::vector<runtime::Task> stop_tasks() {
    std::lock_guard l(m_);
    return stop_tasks_;
  }

  // The monotonic instant of a recording's start, for a duration that a change of the system
  // clock cannot bend.
  void note_start(const std::string& id, runtime::TimePoint at) {
    std::lock_guard l(m_);
    started_[id] = at;
  }
  std::optional<runtime::Duration> take_elapsed(const std::string& id) {
    std::lock_guard l(m_);
    auto it = started_.find(id);
    if (it == started_.end()) return std::nullopt;
    const auto d = runtime::Clock::now() - it->second;
    started_.erase(it);
    return d;
  }

 private:
  std::mutex m_;
  std::map<std::string, runtime::TimePoint> started_;
  std::shared_ptr<runtime::Event> start_done_;
  std::vector<runtime::Task> stop_tasks_;
};

std::shared_ptr<InFlight> in_flight(const core::AppHandle& app) {
  app->manage(std::make_shared<InFlight>());
  return app->try_state<InFlight>();
}

// A start in progress until it set the current id or ended.
class StartClaim {
 public:
  explicit StartClaim(std::shared_ptr<InFlight> flight) : flight_(std::move(flight)), claim_(flight_->begin_start()) {}
  ~StartClaim() { end(); }
  StartClaim(const StartClaim&) = delete;
  StartClaim& operator=(const StartClaim&) = delete;
  explicit operator bool() const { return static_cast<bool>(claim_); }
  void end() { flight_->end_start(std::exchange(claim_, nullptr)); }

 private:
  std::shared_ptr<InFlight> flight_;
  std::shared_ptr<runtime::Event> claim_;
};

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

// The folder the save task writes into: below the app data folder, or "." when it cannot be resolved.
std::filesystem::path save_folder(const core::AppHandle& app, const std::string& id) {
  std::filesystem::path data = ".";
  try {
    data = app->app_data_dir();
  } catch (const std::exception&) {
    // "." stands in for an app data folder that cannot be resolved.
  }
  return core::paths::recording_dir(data, id);
}

}  // namespace

std::string describe(const MeetingContext& c) {
  std::string att;
  for (std::size_t i = 0; i < c.attendees.size(); ++i) att += (i ? ", " : "") + core::json(c.attendees[i]).dump();
  return fmt::format("MeetingContext {{ event_id: {}, event_title: {}, start_time: {}, end_time: {}, attendees: [{}], meeting_url: {} }}",
                     core::json(c.event_id).dump(), core::json(c.event_title).dump(), c.start_time, c.end_time, att,
                     core::some_or_none(c.meeting_url));
}

std::string recording_id_at(core::time::Nanos t) { return "recording_" + core::time::format_utc(t, "%Y%m%d_%H%M%S"); }

std::string default_title_at(core::time::Nanos t) {
  return "Recording " + core::time::format_local(t, "%B %d, %Y at %I:%M %p");
}

namespace {

// What a start was asked for.
struct StartRequest {
  std::optional<std::string> mic, spk;
  bool mic_muted = false, spk_muted = false;
  std::optional<MeetingContext> ctx;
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
        taken = std::filesystem::exists(core::paths::recording_dir(app->app_data_dir(), id));
      } catch (const std::exception&) {
        // Without an app data folder no recording folder can hold the id.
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
    return std::make_unique<RecordingFolder>(save_folder(app, id));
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

// The rollback of a start whose session could not start: nothing was recorded, so the current id
// is cleared and the new row goes (its folder goes with the start's `RecordingFolder`).
runtime::Awaitable<void> undo_start(state::AppState& state, db::Database& db, const core::AppHandle& app,
                                    const std::string& id) {
  state.current_recording_id->set(std::nullopt);
  log()->error("[START] The recording session could not start; cleared current_recording_id");
  try {
    auto remove = db.delete_recording(id);
    co_await std::move(remove);
    log()->info("[START] Removed recording {}, which never started", id);
  } catch (const core::Error& e) {
    log()->error("[START] Failed to remove recording {}, which never started: {}", id, e.what());
  }
  app->emit("force-status-update", nullptr);
}

runtime::Awaitable<void> ensure_transcription_service(state::AppState& state, const core::AppHandle& app) {
  if (state.transcription_server) co_return;
  auto serve = transcription::server::start_transcription_service(
      app, [](const std::string& label) { memory_profiler::log_memory_usage(label); });
  auto server = co_await std::move(serve);
  if (server) state.transcription_server = std::move(server);
}

// A start, step by step: the claim, a free id, the sound server, the folder, the row; then, under
// the state mutex, the current id and the session, undone when the session does not start.
runtime::Awaitable<core::json> start(std::shared_ptr<state::StateMutex> st, std::shared_ptr<db::Database> db,
                                     core::AppHandle app, StartRequest req) {
  log()->info("Starting recording with params: mic_device_id={}, speaker_device_id={}, mic_muted={}, speaker_muted={}, meeting_context={}",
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
  in_flight(app)->note_start(n.id, runtime::Clock::now());
  auto inserting = insert_row(*db, std::move(row));
  co_await std::move(inserting);

  auto g = co_await st->lock();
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
  co_return core::json(n.id);
}

struct Stopped {
  std::optional<state::SaveFailure> save_failure;
};

// The whole stop: the session's teardown under the state mutex (at most kStopLockTimeout to get
// it), then the finishing task of the row when the database is open. A recording whose audio could
// not all be saved gets the length of what was kept as its duration. The service's last results
// for the recording's final audio come after the answer: the stop task waits for them.
runtime::Awaitable<Stopped> stop_and_finish(std::shared_ptr<state::StateMutex> st, std::shared_ptr<db::Database> db,
                                            core::AppHandle app) {
  auto g = co_await st->lock_for(state::kStopLockTimeout);
  if (!g) {
    log()->error("[STOP] Timeout waiting for state lock - aborting stop");
    throw core::Error(state::kLockTimeoutText);
  }
  auto id = (*g)->current_recording_id->get();
  log()->info("[STOP] Current recording ID: {}", core::some_or_none(id));
  log()->info("[STOP] Calling state_guard.stop_recording() to trigger FSM stop");
  co_await (*g)->stop_recording();
  log()->info("[STOP] FSM stop completed");
  (*g)->current_recording_id->set(std::nullopt);
  log()->info("[STOP] Cleared current_recording_id");
  if (id) log()->info("[STOP] Recording {} stopped (events already emitted by FSM)", *id);
  const bool keep = (*g)->keep_audio_files->get();
  Stopped out;
  FinishOptions opts;
  if (id) {
    opts.elapsed = in_flight(app)->take_elapsed(*id);
    out.save_failure = (*g)->session_machine->save_failure();
    opts.final_results = (*g)->session_machine->final_results();
  }
  g.reset();
  log()->info("[STOP] Lock released");
  opts.save_failure = out.save_failure;
  if (id && db) in_flight(app)->add_stop_task(finish_stopped_recording(app, db, *id, keep, opts));
  app->emit("force-status-update", nullptr);
  log()->info("[STOP] Emitted force-status-update event");
  co_return out;
}

runtime::Awaitable<core::json> stop(std::shared_ptr<state::StateMutex> st, std::shared_ptr<db::Database> db,
                                              core::AppHandle app) {
  log()->info("[STOP] Stop recording command called");
  // The stop itself succeeds also when saving failed: the page heard of that failure when it
  // happened ("recording-save-failed"), and callers go on with the recording's notes after a stop.
  auto stopped = co_await stop_and_finish(std::move(st), std::move(db), std::move(app));
  if (stopped.save_failure)
    log()->error("[STOP] Recording stopped; its audio could not all be saved: {} ({:.1f} s kept)",
                 stopped.save_failure->error, stopped.save_failure->saved_seconds);
  co_return nullptr;
}

}  // namespace

// Before the application ends: the whole stop when a recording runs, then a short wait for the
// stop tasks to write their rows and take the last transcript lines (a later removal of unkept
// audio files does not run). A start in progress stores its row before it sets the current id:
// wait for it, so its recording is stopped and finished too.
runtime::Awaitable<void> stop_before_exit(const core::AppHandle& app) {
  auto st = app->try_state<state::StateMutex>();
  if (!st) co_return;
  auto flight = in_flight(app);
  co_await flight->start_ended(runtime::Clock::now() + state::kStopLockTimeout);
  bool recording = false;
  runtime::Task client;
  {
    // The start sets the id and starts the session under the mutex: read the id once it is free.
    auto g = co_await st->lock_for(state::kStopLockTimeout);
    // Without the mutex the stop below tries again and reports it.
    recording = !g || (*g)->current_recording_id->get().has_value();
    // A recording stopped without a stop task (stop and open) still takes its last results.
    if (g) client = (*g)->session_machine->final_results();
  }
  if (recording) co_await stop_and_finish(st, app->try_state<db::Database>(), app);
  const auto until = runtime::Clock::now() + kExitFinishWait;
  auto waiting = flight->stop_tasks();
  waiting.push_back(client);
  bool done = true;
  for (const auto& t : waiting) {
    const auto left = until - runtime::Clock::now();
    done = co_await t.wait_for(std::max(left, runtime::Duration::zero())) && done;
  }
  if (!done)
    log()->warn("[STOP] Quitting before every stopped recording was finished: its last transcript lines or its end "
                "time may be missing");
}

namespace {

// Pause and resume: the flag, the machine event and the two page events, whatever the state.
runtime::Awaitable<core::json> pause_or_resume(std::shared_ptr<state::StateMutex> st, core::AppHandle app, bool pause) {
  const char* tag = pause ? "[PAUSE]" : "[RESUME]";
  log()->info("{} {} recording command called", tag, pause ? "Pause" : "Resume");
  auto g = co_await st->lock_for(state::kPauseLockTimeout);
  if (!g) {
    log()->error("{} Timeout waiting for state lock", tag);
    throw core::Error(state::kLockTimeoutText);
  }
  (*g)->is_paused->set(pause);
  state::SessionEvent ev = pause ? state::SessionEvent(state::Pause{}) : state::SessionEvent(state::Resume{});
  auto handled = (*g)->session_machine->handle(std::move(ev));
  co_await std::move(handled);
  app->emit(pause ? "recording-paused" : "recording-resumed", nullptr);
  app->emit(pause ? "paused" : "resumed", nullptr);
  log()->info("{} Recording {}, events emitted", tag, pause ? "paused" : "resumed");
  co_return nullptr;
}

constexpr std::uint32_t kRates[] = {16000, 22050, 44100, 48000};

}  // namespace

using Aw = runtime::Awaitable<core::json>;

AsyncBody start_recording(const Args& a) {
  StartRequest req;
  req.mic = a.opt<std::string>("micDeviceId");
  req.spk = a.opt<std::string>("speakerDeviceId");
  req.mic_muted = a.get<bool>("micMuted");
  req.spk_muted = a.get<bool>("speakerMuted");
  req.ctx = a.opt<MeetingContext>("meetingContext");
  auto st = a.inject<state::StateMutex>("state");
  auto db = a.inject<db::Database>("db");
  return [=, app = a.app()]() -> Aw { return start(st, db, app, req); };
}

AsyncBody stop_recording(const Args& a) {
  auto st = a.inject<state::StateMutex>("state");
  auto db = a.inject<db::Database>("db");
  return [=, app = a.app()]() -> Aw { return stop(st, db, app); };
}

namespace {

AsyncBody pause_or_resume_command(const Args& a, bool pause) {
  auto st = a.inject<state::StateMutex>("state");
  return [=, app = a.app()]() -> Aw { return pause_or_resume(st, app, pause); };
}

// The mic flag goes through the session's input; the speaker flag is the state's and an event.
AsyncBody set_muted(const Args& a, bool mic) {
  auto muted = a.get<bool>("muted");
  auto st = a.inject<state::StateMutex>("state");
  return [=]() -> Aw {
    auto g = co_await st->lock();
    if (mic) {
      co_await g->set_mic_muted(muted);
    } else {
      g->speaker_muted->set(muted);
      state::SessionEvent ev = state::SetSpeakerMuted{muted};
      auto handled = g->session_machine->handle(std::move(ev));
      co_await std::move(handled);
    }
    co_return nullptr;
  };
}

AsyncBody get_muted(const Args& a, bool mic) {
  auto st = a.inject<state::StateMutex>("state");
  return [=]() -> Aw {
    auto g = co_await st->lock();
    if (mic) co_return co_await g->is_mic_muted();
    co_return g->speaker_muted->get();
  };
}

}  // namespace

AsyncBody pause_recording(const Args& a) { return pause_or_resume_command(a, true); }
AsyncBody resume_recording(const Args& a) { return pause_or_resume_command(a, false); }

AsyncBody get_recording_status(const Args& a) {
  auto st = a.inject<state::StateMutex>("state");
  return [st]() -> Aw {
    core::json out{{"is_recording", false}, {"is_paused", false}, {"session_id", nullptr}};
    auto g = co_await st->lock_for(state::kStatusLockTimeout);
    if (!g) co_return out;
    auto id = (*g)->current_recording_id->get();
    out["is_recording"] = id.has_value();
    out["is_paused"] = (*g)->is_paused->get();
    if (id) out["session_id"] = *id;
    co_return out;
  };
}

AsyncBody get_current_recording_id(const Args& a) {
  auto st = a.inject<state::StateMutex>("state");
  return [st]() -> Aw {
    auto g = co_await st->lock_for(state::kStatusLockTimeout);
    if (!g) co_return nullptr;
    auto id = (*g)->current_recording_id->get();
    co_return id ? core::json(*id) : core::json(nullptr);
  };
}

AsyncBody set_mic_muted(const Args& a) { return set_muted(a, true); }
AsyncBody set_speaker_muted(const Args& a) { return set_muted(a, false); }
AsyncBody get_mic_muted(const Args& a) { return get_muted(a, true); }
AsyncBody get_speaker_muted(const Args& a) { return get_muted(a, false); }

AsyncBody set_sample_rate(const Args& a) {
  auto rate = a.get<std::uint32_t>("rate");
  return [rate, app = a.app()]() -> Aw {
    if (std::find(std::begin(kRates), std::end(kRates), rate) == std::end(kRates))
      throw core::Error(fmt::format("Invalid sample rate: {}. Valid rates: [16000, 22050, 44100, 48000]", rate));
    auto store = app->stores().open();
    store->set("audio_sample_rate", rate);
    store->save();
    log()->info("Audio sample rate set to: {} Hz", rate);
    co_return nullptr;
  };
}

AsyncBody get_sample_rate(const Args& a) {
  return [app = a.app()]() -> Aw {
    auto v = app->stores().open()->get("audio_sample_rate");
    std::uint32_t rate = 16000;
    if (v && (v->is_number_unsigned() || (v->is_number_integer() && v->get<std::int64_t>() >= 0)))
      rate = static_cast<std::uint32_t>(v->get<std::uint64_t>());
    co_return rate;
  };
}

AsyncBody set_window_manually_shown(const Args& a) {
  auto shown = a.get<bool>("manuallyShown");
  auto st = a.inject<state::StateMutex>("state");
  return [=]() -> Aw {
    auto g = co_await st->lock();
    g->window_manually_shown->set(shown);
    co_return nullptr;
  };
}

}  // namespace commands::recording
