#include "commands/recording/stop_task.h"
#include "commands/recording/log.h"

// g++ 12 misreads Asio's coroutine frame allocator in coroutines with a try around co_await.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/log.h"
#include "core/paths.h"
#include "db/files.h"
#include "db/notices.h"

namespace commands::recording {

namespace fs = std::filesystem;
namespace files = db::files;
using runtime::Awaitable;

void remove_audio(const fs::path& audio, const fs::path& folder) {
  std::error_code ec;
  if (fs::exists(audio, ec)) {
    if (fs::remove(audio, ec))
      log()->info("[STOP] Deleted audio file: \"{}\"", audio.string());
    else if (ec)
      log()->warn("[STOP] Failed to delete audio file: {}", ec.message());
  }
  fs::directory_iterator it(folder, ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (p.extension() != ".wav") continue;
    std::error_code rec;
    fs::remove(p, rec);
    if (rec) log()->warn("[STOP] Failed to delete wav file \"{}\": {}", p.string(), rec.message());
  }
}

runtime::Task finish_stopped_recording(core::AppHandle app, std::shared_ptr<db::Database> db, std::string id,
                                       bool keep, FinishOptions opts) {
  return app->runtime().spawn([app, db, id, keep, opts]() -> Awaitable<void> {
    log()->info("[STOP] Background task: updating database for {}", id);
    // A database locked by another program (or a full disk) holds the finish back, never drops
    // it: both statements are tried again until they land.
    auto on_retry = [id](const core::Error& e, int attempts) {
      if (attempts == 1)
        log()->error("[STOP] Failed to update recording in database: {}; trying again until it succeeds", e.what());
    };
    std::optional<db::Recording> row;
    try {
      auto read = [&]() -> Awaitable<void> { row = co_await db->get_recording(id); };
      auto op = db::retry_while_transient(read, on_retry);
      co_await std::move(op);
    } catch (const core::Error&) {
      // A row that cannot be read counts as gone: the task has nothing to update.
    }
    if (!row) co_return;
    db::Database::Finish f;
    f.record_end = core::time::now();
    f.visited_at = core::time::now();
    if (row->record_start) {
      using std::chrono::seconds;
      const auto wall = f.record_end - *row->record_start;
      if (opts.elapsed && std::chrono::abs(wall - *opts.elapsed) > seconds(2)) {
        // The system clock was set during the recording: its length is what the monotonic clock
        // measured, and it ends that long after its start.
        log()->warn("[STOP] The system clock changed by {} s during recording {}; its end is taken from its length",
                    std::chrono::duration_cast<seconds>(wall - *opts.elapsed).count(), id);
        f.record_end = *row->record_start + std::chrono::duration_cast<core::time::Nanos::duration>(*opts.elapsed);
      }
      const auto length = opts.elapsed ? std::chrono::duration_cast<core::time::Nanos::duration>(*opts.elapsed) : wall;
      f.duration = std::max<std::int64_t>(0, std::chrono::duration_cast<seconds>(length).count());
    }
    std::optional<db::RecordingNotice> notice;
    if (opts.save_failure) {
      notice = db::RecordingNotice{db::kNoticeSaveFailed, opts.save_failure->error, opts.save_failure->saved_seconds,
                                   std::nullopt};
      if (opts.elapsed) notice->recorded_seconds = std::chrono::duration<double>(*opts.elapsed).count();
      else if (f.duration) notice->recorded_seconds = static_cast<double>(*f.duration);
      f.duration = static_cast<std::int64_t>(opts.save_failure->saved_seconds);
    }
    std::optional<fs::path> folder;
    try {
      folder = files::recording_folder(app, id);
    } catch (const core::Error& e) {
      // Without the app data folder the paths would point into the working directory.
      log()->warn("[STOP] Recording folder of {} unavailable, audio path and files left alone: {}", id, e.what());
    }
    if (!folder) {
      f.keep_path = true;
    } else if (keep) {
      fs::path audio = *folder / files::kMixedAudio;
      f.audio_path = files::path_text(audio);
      log()->info("[STOP] Setting audio path for recording {}: \"{}\"", id, audio.string());
    } else {
      log()->info("[STOP] keep_audio_files=false, will delete audio for recording {}", id);
      fs::path audio = *folder / files::kMixedAudio;
      fs::path dir = *folder;
      auto delay = opts.removal_delay;
      app->runtime().spawn([audio, dir, delay]() -> Awaitable<void> {
        co_await runtime::sleep_for(delay);
        remove_audio(audio, dir);
      });
    }
    bool updated = true;
    try {
      auto write = [&]() -> Awaitable<void> { co_await db->finish_recording(id, f); };
      auto op = db::retry_while_transient(write, on_retry);
      co_await std::move(op);
    } catch (const core::Error& e) {
      log()->error("[STOP] Failed to update recording in database: {}", e.what());
      updated = false;
    }
    if (updated && notice) {
      try {
        auto store = db::set_recording_notice(*db, id, *notice);
        co_await std::move(store);
      } catch (const core::Error& e) {
        log()->error("[STOP] Failed to store that saving recording {} failed: {}", id, e.what());
      }
    }
    if (updated) log()->info("[STOP] Database update complete for {}", id);
    // The last transcript lines arrive after the stop answered; the checkpoint takes them too.
    if (opts.final_results.valid() && !opts.final_results.finished()) {
      log()->info("[STOP] Waiting for the last transcript lines of {}", id);
      co_await opts.final_results.join();
      log()->info("[STOP] The transcription client of {} has ended", id);
    }
    // Its lines are queued for the database, which may still be writing them.
    auto written = db->transcript_lines_written();
    co_await std::move(written);
    if (!updated) co_return;
    try {
      co_await db->checkpoint();
    } catch (const core::Error& e) {
      log()->warn("[STOP] WAL checkpoint failed: {}", e.what());
    }
  });
}

}  // namespace commands::recording
