#include "recorder/audio_path.h"

#include "recorder/finished_row.h"
#include "recorder/in_flight.h"
#include "recorder/log.h"

#include "db/recording_files.h"

// g++ 12 misreads Asio's coroutine frame allocator in coroutines with a try around co_await.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace recorder {

namespace fs = std::filesystem;
namespace files = db::recording_files;

std::optional<fs::path> audio_file(const fs::path& folder) {
  for (const char* name : {files::kMixedAudio, "recording.wav", "audio.wav", files::kMixedAudioF32}) {
    const fs::path p = folder / name;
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
  try {
    co_await db->set_audio_path(id, out.stored);
  } catch (const core::Error& e) {
    log()->warn("[AUDIO_PATH] Could not store the audio path of {}: {}", id, e.what());
  }
  co_return out;
}

}  // namespace recorder
