#include "recorder/stop_task.h"

#include "recorder/audio_path.h"
#include "recorder/finished_row.h"
#include "recorder/in_flight.h"
#include "recorder/log.h"

// g++ 12 misreads Asio's coroutine frame allocator in coroutines with a try around co_await.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "db/notices.h"
#include "db/recording_files.h"

namespace recorder {

namespace fs = std::filesystem;
namespace files = db::recording_files;
using runtime::Awaitable;

namespace {

// What the recording's view is to say about the audio of a stop that did not simply keep it all:
// saving failed part way (why, how much of how long was kept), or nothing at all was kept.
std::optional<db::RecordingNotice> stop_notice(const FinishOptions& opts, const std::optional<KeptAudio>& kept) {
  const double kept_seconds = kept ? kept->seconds() : 0;
  std::optional<double> recorded;
  if (opts.elapsed) recorded = std::chrono::duration<double>(*opts.elapsed).count();
  if (opts.save_failure)
    return db::RecordingNotice{db::kNoticeSaveFailed, opts.save_failure->error, kept_seconds, recorded};
  if (kept && kept->empty()) return db::RecordingNotice{db::kNoticeNoAudio, std::nullopt, 0, recorded};
  return std::nullopt;
}

}  // namespace

runtime::Task finish_stopped_recording(core::AppHandle app, std::shared_ptr<db::Database> db, std::string id, bool keep,
                                       FinishOptions opts) {
  return app->runtime().spawn([app, db, id, keep, opts]() -> Awaitable<void> {
    log()->info("[STOP] Background task: updating database for {}", id);
    const auto stopped_at = core::time::now();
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
    std::optional<fs::path> folder;
    try {
      folder = files::recording_folder(app, id);
    } catch (const core::Error& e) {
      log()->warn("[STOP] Recording folder of {} unavailable, audio path and files left alone: {}", id, e.what());
    }
    // The files as the save task left them: what they hold is what the recording kept.
    std::optional<KeptAudio> kept;
    if (folder) kept = kept_audio(*folder);
    const fs::path audio = folder ? *folder / files::kMixedAudio : fs::path();
    const Ending ending{row->record_start, stopped_at, opts.elapsed, core::time::now()};
    db::Database::Finish f = finished_row(ending, kept, audio, keep);
    if (f.record_end != stopped_at)
      log()->warn("[STOP] The system clock changed during recording {}; its end is taken from its length", id);
    if (kept && kept->empty())
      log()->warn("[STOP] Recording {} kept no audio{}", id, kept->files ? "" : ": its files are gone");
    if (folder && keep && f.audio_path) {
      log()->info("[STOP] Setting audio path for recording {}: \"{}\"", id, audio.string());
    } else if (folder && !keep) {
      log()->info("[STOP] keep_audio_files=false, will delete audio for recording {}", id);
      const fs::path dir = *folder;
      const auto delay = opts.removal_delay;
      // Until they are gone the files are found for the page, but the row names none of them.
      auto flight = in_flight(app);
      flight->audio_to_be_removed(id);
      app->runtime().spawn([app, db, id, flight, dir, delay]() -> Awaitable<void> {
        co_await runtime::sleep_for(delay);
        remove_audio(dir, "[STOP]");
        try {
          co_await settle_audio_path(app, db, id);
        } catch (const core::Error& e) {
          log()->warn("[STOP] The audio path of {} was not looked at after its removal: {}", id, e.what());
        }
        flight->audio_removed(id);
      });
    }
    const auto notice = stop_notice(opts, kept);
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
        log()->error("[STOP] Failed to store the notice of recording {}: {}", id, e.what());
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

}  // namespace recorder
