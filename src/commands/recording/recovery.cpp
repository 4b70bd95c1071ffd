#include "commands/recording/recording_commands.h"
#include "commands/recording/log.h"
#include "commands/recording/stop_task.h"

// g++ 12 misreads Asio's coroutine frame allocator in coroutines with a try around co_await.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "audio/wav/wav_writer.h"
#include "core/log.h"
#include "db/database.h"
#include "db/files.h"
#include "db/notices.h"

#include <cmath>

namespace commands::recording {

namespace fs = std::filesystem;
namespace files = db::files;

namespace {

// Mends the recording's two WAV files: both cut to the whole blocks they share, with headers that
// describe them. Returns the seconds they keep, none without a file.
std::optional<double> mend_audio(const std::string& id, const fs::path& folder) {
  try {
    auto kept = audio::wav::cut_to_common_blocks(folder / files::kMixedAudioF32, folder / files::kMixedAudio);
    if (kept) log()->warn("[RECOVER] Mended the audio files of recording {}: {:.2f} s kept", id, *kept);
    return kept;
  } catch (const core::Error& e) {
    log()->error("[RECOVER] Could not mend the audio files of recording {}: {}", id, e.what());
    return std::nullopt;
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
      log()->warn("[RECOVER] Recording {} was interrupted; its folder is unavailable: {}", core::log_text(rec->id), e.what());
      continue;
    }
    const double kept = mend_audio(rec->id, folder).value_or(0);
    db::Database::Finish f;
    // It ended with its last audio: the audio kept, from its start (the files' times are those of
    // the mending, or of a copy).
    f.record_end = *rec->record_start +
                   std::chrono::duration_cast<core::time::Nanos::duration>(std::chrono::duration<double>(kept));
    f.visited_at = core::time::now();
    f.duration = static_cast<std::int64_t>(std::floor(kept));
    const auto audio = folder / files::kMixedAudio;
    if (keep && files::path_exists(audio)) f.audio_path = files::path_text(audio);
    try {
      co_await db->finish_recording(rec->id, f);
    } catch (const core::Error& e) {
      log()->error("[RECOVER] Failed to finish interrupted recording {}: {}", rec->id, e.what());
      continue;
    }
    try {
      auto store = db::set_recording_notice(*db, rec->id, {db::kNoticeRecovered, std::nullopt, kept, std::nullopt});
      co_await std::move(store);
    } catch (const core::Error& e) {
      log()->error("[RECOVER] Failed to note that recording {} was recovered: {}", rec->id, e.what());
    }
    if (!keep) remove_audio(audio, folder);
    log()->warn("[RECOVER] Recording {} was interrupted (the program ended without stopping it); finished it with "
                "{:.1f} s of audio",
                rec->id, kept);
    done.push_back(rec->id);
  }
  co_return done;
}

}  // namespace commands::recording
