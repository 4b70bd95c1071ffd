#include "recorder/finished_row.h"
#include "recorder/in_flight.h"
#include "recorder/log.h"
#include "recorder/recorder.h"
#include "recorder/stop_task.h"

#include "db/recording_files.h"

// g++ 12 misreads Asio's coroutine frame allocator in coroutines with a try around co_await.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace recorder {

namespace fs = std::filesystem;
namespace files = db::recording_files;

namespace {

// How long quitting waits for the stop tasks once the recording stopped.
constexpr auto kExitFinishWait = std::chrono::seconds(3);
// How long a stop waits for the state mutex of a start that got through just as the stop gave up
// waiting for it (the start holds it while its session starts).
constexpr auto kLateStartGrace = std::chrono::seconds(5);

[[noreturn]] void lock_timeout() {
  log()->error("[STOP] Timeout waiting for state lock - aborting stop");
  throw core::Error(state::kLockTimeoutText);
}

}  // namespace

// The whole stop: a start in progress is waited for (it has stored its row but not yet set the
// current id), then the session's teardown under the state mutex, then the finishing task of the
// row when the database is open. The service's last results for the recording's final audio come
// after the answer: the stop task waits for them.
runtime::Awaitable<Stopped> stop(std::shared_ptr<state::StateMutex> st, std::shared_ptr<db::Database> db,
                                 core::AppHandle app, StopOptions how) {
  const auto flight = in_flight(app);
  std::optional<runtime::TimePoint> deadline;
  if (how.lock_limit) deadline = runtime::Clock::now() + *how.lock_limit;
  auto waiting = flight->start_ended(deadline);
  if (!co_await std::move(waiting)) {
    if (flight->stop_start()) {
      log()->warn("[STOP] A start still in progress; it ends without recording once it gets through");
      app->emit("force-status-update", nullptr);
      co_return Stopped{};
    }
    // The start got through just now: its recording is stopped like any other.
    deadline = runtime::Clock::now() + kLateStartGrace;
  }
  std::optional<state::StateMutex::Guard> g;
  if (deadline) {
    g = co_await st->lock_for(std::max(*deadline - runtime::Clock::now(), runtime::Duration::zero()));
    if (!g) lock_timeout();
  } else {
    g = co_await st->lock();
  }
  auto id = (*g)->current_recording_id->get();
  if (!id && how.only_current) co_return Stopped{};
  log()->info("[STOP] Current recording ID: {}", core::some_or_none(id));
  log()->info("[STOP] Calling state_guard.stop_recording() to trigger FSM stop");
  co_await (*g)->stop_recording();
  log()->info("[STOP] FSM stop completed");
  (*g)->current_recording_id->set(std::nullopt);
  log()->info("[STOP] Cleared current_recording_id");
  if (id) log()->info("[STOP] Recording {} stopped (events already emitted by FSM)", *id);
  const bool keep = (*g)->keep_audio_files->get();
  Stopped out;
  out.id = id;
  FinishOptions opts;
  if (id) {
    opts.elapsed = flight->take_elapsed(*id);
    out.save_failure = (*g)->session_machine->save_failure();
    opts.final_results = (*g)->session_machine->final_results();
  }
  g.reset();
  log()->info("[STOP] Lock released");
  opts.save_failure = out.save_failure;
  if (id && db) flight->add_stop_task(finish_stopped_recording(app, db, *id, keep, opts));
  app->emit("force-status-update", nullptr);
  log()->info("[STOP] Emitted force-status-update event");
  co_return out;
}

// A start in progress stores its row before it sets the current id: the stop waits for it, so its
// recording is stopped and finished too.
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
    // The latest stopped recording's client may still take its last results.
    if (g) client = (*g)->session_machine->final_results();
  }
  if (recording) co_await stop(st, app->try_state<db::Database>(), app, {.lock_limit = state::kStopLockTimeout});
  const auto until = runtime::Clock::now() + kExitFinishWait;
  auto waiting = flight->stop_tasks();
  waiting.push_back(client);
  bool done = true;
  for (const auto& t : waiting) {
    const auto left = until - runtime::Clock::now();
    done = co_await t.wait_for(std::max(left, runtime::Duration::zero())) && done;
  }
  if (!done)
    log()->warn(
        "[STOP] Quitting before every stopped recording was finished: its last transcript lines or its end "
        "time may be missing");
}

bool audio_ready(const fs::path& folder) {
  return holds_audio(folder / files::kMixedAudio) || holds_audio(folder / files::kMixedAudioF32);
}

runtime::Awaitable<std::string> stop_and_open(std::shared_ptr<state::StateMutex> st, std::shared_ptr<db::Database> db,
                                              core::AppHandle app, OpenDelays delays) {
  commands_log()->info("[STOP_AND_OPEN] Stop and open latest command called");
  auto stopping = stop(std::move(st), std::move(db), app, {.lock_limit = std::nullopt, .only_current = true});
  const auto stopped = co_await std::move(stopping);
  if (!stopped.id) throw core::Error("No active recording to stop");
  const std::string id = *stopped.id;
  commands_log()->info("[STOP_AND_OPEN] FSM stop_recording completed for {}", id);
  co_await runtime::sleep_for(delays.after_stop);
  fs::path folder = files::recording_folder(app, id);
  if (!files::path_exists(folder)) {
    commands_log()->error("[STOP_AND_OPEN] Recording directory not found: \"{}\"", folder.string());
    throw core::Error("Recording " + id + " not found");
  }
  if (!audio_ready(folder)) {
    commands_log()->warn("[STOP_AND_OPEN] Audio file not yet saved, waiting...");
    co_await runtime::sleep_for(delays.audio_wait);
  }
  core::json finished = {{"id", id}, {"path", files::path_text(folder)}};
  app->emit("recording-finished", finished);
  commands_log()->info("[STOP_AND_OPEN] Successfully emitted recording-finished event with ID: {}", id);
  app->emit("recording-stopped", id);
  app->emit("open-recording", id);
  co_return id;
}

}  // namespace recorder
