// The audio path a recording's row names: only the recording's lifecycle writes it, and it names
// a file that exists, or none. The library's look-up of a recording's audio asks for it here.
#pragma once

#include "core/app.h"
#include "db/database.h"
#include "runtime/runtime.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace recorder {

// The recording's audio file in `folder`: the first of "mixed_audio.wav", "recording.wav",
// "audio.wav" and "mixed_audio_f32.wav" that exists, the audio engine's own two only when they
// hold audio (a program killed before its first write, or a recording that kept none, leaves
// them empty).
std::optional<std::filesystem::path> audio_file(const std::filesystem::path& folder);

struct AudioPath {
  // The recording's audio file as it is now, which the page may play.
  std::optional<std::string> file;
  // What the row names now.
  std::optional<std::string> stored;
};

// Makes the row of `id` name its audio file as it is now: none while its files wait for their
// removal (`keep_audio_files` off) or once they are gone. Database failures leave the row as it
// was (`stored` is then what it should hold). Throws core::Error when the recording's folder
// cannot be formed.
runtime::Awaitable<AudioPath> settle_audio_path(core::AppHandle app, std::shared_ptr<db::Database> db, std::string id);

// Which of a recording's audio files a removal takes: those the audio engine wrote ("*.wav"), as
// a stop without "keep audio files" does, or those and the upload's M4A copy, whatever the case of
// their names, as retention does. Notes, transcripts and the folder stay.
enum class AudioFiles { Recorded, RecordedAndUpload };

// Removes the recording's audio files of `which` kind from `folder`, logging each under `tag`;
// true when every one went (or there was none, or no folder), false when one could not be removed
// or the folder read.
bool remove_audio(const std::filesystem::path& folder, std::string_view tag, AudioFiles which = AudioFiles::Recorded);

}  // namespace recorder
