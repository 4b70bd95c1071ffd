#include "recorder/recovery.h"

#include "recorder/audio_path.h"
#include "recorder/finished_row.h"
#include "recorder/log.h"
#include "recorder/stop_task.h"

// g++ 12 misreads Asio's coroutine frame allocator in coroutines with a try around co_await.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "db/notices.h"
#include "db/recording_files.h"

namespace recorder {

namespace fs = std::filesystem;
namespace files = db::recording_files;

namespace {

// Mends the recording's two WAV files and measures what they keep; none when they cannot be
// mended (then they are measured as they are).
KeptAudio mend_logged(const char* tag, const std::string& id, const fs::path& folder) {
  try {
    const auto kept = mend_audio(folder);
    if (kept.files) log()->warn("{} Mended the audio files of recording {}: {:.2f} s kept", tag, id, kept.seconds());
    return kept;
  } catch (const core::Error& e) {
    log()->error("{} Could not mend the audio files of recording {}: {}", tag, id, e.what());
    return kept_audio(folder);
  }
}

}  // namespace

runtime::Awaitable<std::vector<std::string>> finish_interrupted_recordings(core::AppHandle app,
                                                                           std::shared_ptr<db::Database> db,
                                                                           bool keep) {
  std::vector<std::string> done;
  // At start-up no recording runs: a row with a start and no end was never stopped.
  auto rows = co_await db->query("SELECT * FROM recordings WHERE record_end IS NULL AND record_start IS NOT NULL");
  for (const auto& row : rows) {
    auto rec = db::Recording::from_row(row);
    if (!rec || !rec->record_start) continue;
    fs::path folder;
    try {
      folder = files::recording_folder(app, rec->id);
    } catch (const core::Error& e) {
      log()->warn("[RECOVER] Recording {} was interrupted; its folder is unavailable: {}", core::log_text(rec->id),
                  e.what());
      continue;
    }
    const auto kept = mend_logged("[RECOVER]", rec->id, folder);
    const auto audio = folder / files::kMixedAudio;
    // It ended with its last audio (the files' times are those of the mending, or of a copy).
    const auto f = finished_row({rec->record_start, std::nullopt, std::nullopt, core::time::now()}, kept, audio, keep);
    try {
      co_await db->finish_recording(rec->id, f);
    } catch (const core::Error& e) {
      log()->error("[RECOVER] Failed to finish interrupted recording {}: {}", rec->id, e.what());
      continue;
    }
    try {
      auto store =
          db::set_recording_notice(*db, rec->id, {db::kNoticeRecovered, std::nullopt, kept.seconds(), std::nullopt});
      co_await std::move(store);
    } catch (const core::Error& e) {
      log()->error("[RECOVER] Failed to note that recording {} was recovered: {}", rec->id, e.what());
    }
    if (!keep) remove_audio(folder, "[RECOVER]");
    log()->warn(
        "[RECOVER] Recording {} was interrupted (the program ended without stopping it); finished it with "
        "{:.1f} s of audio",
        rec->id, kept.seconds());
    done.push_back(rec->id);
  }
  co_return done;
}

}  // namespace recorder
