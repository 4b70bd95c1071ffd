#include "commands/recording/recording_commands.h"
#include "commands/recording/log.h"
#include "commands/recording/stop_task.h"

// g++ 12 misreads Asio's coroutine frame allocator in coroutines with a try around co_await.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "audio/fsm/wav_writer.h"
#include "core/log.h"
#include "db/database.h"
#include "db/files.h"

#include <cmath>

namespace commands::recording {

namespace fs = std::filesystem;
namespace files = db::files;

namespace {

struct KeptAudio {
  std::optional<double> seconds;  // of "mixed_audio.wav", else of the float file
  std::optional<core::time::Nanos> last_write;
};

// Mends the headers of the recording's two WAV files; what they hold afterwards.
KeptAudio mend_audio(const std::string& id, const fs::path& folder) {
  KeptAudio kept;
  for (const char* name : {files::kMixedAudio, files::kMixedAudioF32}) {
    const auto path = folder / name;
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) continue;
    try {
      const auto r = audio::fsm::repair_wav_header(path);
      if (r.changed())
        log()->warn("[RECOVER] Mended the header of {}: it described {} bytes of audio, the file holds {} ({:.2f} s)",
                    path.string(), r.declared_bytes, r.data_bytes, r.seconds);
      if (!kept.seconds) kept.seconds = r.seconds;
    } catch (const core::Error& e) {
      log()->error("[RECOVER] Could not mend the audio file of recording {}: {}", id, e.what());
      continue;
    }
    const auto t = fs::last_write_time(path, ec);
    if (!ec) {
      const auto sys = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::file_clock::to_sys(t));
      if (!kept.last_write || sys > *kept.last_write) kept.last_write = sys;
    }
  }
  return kept;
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
    const auto kept = mend_audio(rec->id, folder);
    db::Database::Finish f;
    f.record_end = kept.last_write ? std::max(*kept.last_write, *rec->record_start) : *rec->record_start;
    f.visited_at = core::time::now();
    f.duration = static_cast<std::int64_t>(std::floor(kept.seconds.value_or(0)));
    const auto audio = folder / files::kMixedAudio;
    if (keep && files::path_exists(audio)) f.audio_path = files::path_text(audio);
    try {
      co_await db->finish_recording(rec->id, f);
    } catch (const core::Error& e) {
      log()->error("[RECOVER] Failed to finish interrupted recording {}: {}", rec->id, e.what());
      continue;
    }
    if (!keep) remove_audio(audio, folder);
    log()->warn("[RECOVER] Recording {} was interrupted (the program ended without stopping it); finished it with "
                "{:.1f} s of audio",
                rec->id, kept.seconds.value_or(0));
    done.push_back(rec->id);
  }
  co_return done;
}

}  // namespace commands::recording
