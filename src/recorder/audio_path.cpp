/*
 * Finds a recording's audio on disk, stores its path in the database row, and deletes audio files
 * from the folder. settle_audio_path looks through audio_file first and then writes what it found,
 * so the row follows the disk. remove_audio touches only the disk and leaves the row to a
 * settle_audio_path call.
 */
#include "recorder/audio_path.h"

#include "recorder/finished_row.h"
#include "recorder/in_flight.h"
#include "recorder/log.h"

#include "core/text.h"
#include "db/recording_files.h"

// g++ 12 misreads Asio's coroutine frame allocator in coroutines with a try around co_await.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace recorder {

namespace fs = std::filesystem;
namespace files = db::recording_files;

std::optional<fs::path> audio_file(const fs::path& folder) {
  for (const char* name : {files::kMixedAudio, "recording.wav", "audio.wav", files::kMixedAudioF32}) {
    const fs::path p = folder / name;
    // Addresses are compared, not text, which works because name was copied from these same
    // constants.
    const bool ours = name == files::kMixedAudio || name == files::kMixedAudioF32;
    if (ours ? holds_audio(p) : files::path_exists(p)) return p;
  }
  return std::nullopt;
}

runtime::Awaitable<AudioPath> settle_audio_path(core::AppHandle app, std::shared_ptr<db::Database> db,
                                                std::string id) {
  AudioPath out;
  if (auto f = audio_file(files::recording_folder(app, id))) out.file = files::path_text(*f);
  out.stored = in_flight(app)->audio_going(id) ? std::nullopt : out.file;
  // Only core::Error is absorbed here; any other exception reaches the awaiting caller.
  try {
    co_await db->set_audio_path(id, out.stored);
  } catch (const core::Error& e) {
    log()->warn("[AUDIO_PATH] Could not store the audio path of {}: {}", id, e.what());
  }
  co_return out;
}

bool remove_audio(const fs::path& folder, std::string_view tag, AudioFiles which) {
  const auto taken = [which](const fs::path& p) {
    // This match is case-sensitive: "take.WAV" stays here but goes under RecordedAndUpload.
    if (which == AudioFiles::Recorded) return p.extension() == ".wav";
    const std::string ext = core::text::ascii_lower(p.extension().string());
    return ext == ".wav" || ext == ".m4a";
  };
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return true;
  fs::directory_iterator it(folder, ec), end;
  bool all = !ec;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    // Errors on one entry are kept apart from ec, which would end the loop.
    std::error_code fec;
    if (!it->is_regular_file(fec) || !taken(p)) continue;
    if (fs::remove(p, fec)) {
      log()->info("{} Deleted audio file: \"{}\"", tag, p.string());
    } else if (fec) {
      // A file that vanished meanwhile gives false without an error, and so doesn't count as a
      // failure.
      all = false;
      log()->warn("{} Failed to delete audio file \"{}\": {}", tag, p.string(), fec.message());
    }
  }
  if (ec) {
    log()->warn("{} Failed to read recording folder \"{}\": {}", tag, folder.string(), ec.message());
    return false;
  }
  return all;
}

}  // namespace recorder
