// A recording's folder and the names of its files: <app data>/recordings/<id>/, with the audio
// files the audio engine writes, the notes and the transcript text.
#pragma once

#include "core/app.h"
#include "core/paths.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace db::recording_files {

namespace fs = std::filesystem;

inline constexpr const char* kMixedAudio = "mixed_audio.wav";
inline constexpr const char* kMixedAudioF32 = "mixed_audio_f32.wav";
inline constexpr const char* kNotes = "notes.md";
inline constexpr const char* kTranscript = "transcript.srt";
inline constexpr const char* kTranscriptText = "transcript.txt";
inline constexpr const char* kAppDataFailure = "Failed to get app data dir: ";

// The app data folder; throws core::Error(prefix + the resolver's text) when it cannot be resolved.
fs::path app_data(const core::AppHandle& app, const std::string& prefix = kAppDataFailure);
// The folder of one recording, for every part of the program that writes, finds or removes its
// files: the id must be one plain path component ("Invalid recording id", checked first). No other
// folder ever stands in for an app data folder that cannot be resolved: this throws
// core::Error(prefix + the resolver's text), so a start is refused before anything exists, and
// what finishes or cleans up recordings leaves them as they are. Audio written below the working
// folder instead would belong to no row, stop, recovery or clean-up.
fs::path recording_folder(const core::AppHandle& app, std::string_view id, const std::string& prefix = kAppDataFailure);
// The same below an app data folder already resolved: <app data>/recordings/<id>, the id checked
// as above.
fs::path recording_folder(const fs::path& app_data, std::string_view id);

using core::paths::path_exists;
using core::paths::path_text;

// Reads a whole text file; empty when nothing exists at `p`. Throws core::Error(prefix + reason),
// also for content that is not UTF-8.
std::string read_text_or_empty(const fs::path& p, const std::string& prefix);
// Reads a whole file as bytes. Throws core::Error with the system's text.
std::string read_bytes(const fs::path& p);

// Creates the recording's folder and replaces `name` in it whole (temporary file and rename).
// Throws core::Error("Failed to create recording directory: ...") or (write_prefix + reason).
void save_user_file(const fs::path& folder, const char* name, std::string_view content,
                    const std::string& write_prefix);

// True when `candidate`, made canonical, lies inside `folder` (also made canonical).
bool lies_inside(const fs::path& candidate, const fs::path& folder);

}  // namespace db::recording_files
