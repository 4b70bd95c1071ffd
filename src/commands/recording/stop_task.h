// Finishing a stopped recording in the background: end and visit time, duration, the audio path
// (or, when audio files are not kept, their removal a little later) and a WAL checkpoint.
#pragma once

#include "core/app.h"
#include "db/database.h"

#include <chrono>
#include <memory>
#include <string>

namespace commands::recording {

struct FinishOptions {
  // How long the WAV files stay when they are not kept.
  std::chrono::milliseconds removal_delay{10000};
};

// Starts the stop task for `recording_id` and returns its handle; nobody needs to wait for it. With
// `keep_audio_files` false the audio path is cleared and, `removal_delay` later, every "*.wav" file
// of the recording's folder is removed (other files and the folder stay).
runtime::Task finish_stopped_recording(core::AppHandle app, std::shared_ptr<db::Database> db,
                                       std::string recording_id, bool keep_audio_files, FinishOptions opts = {});

}  // namespace commands::recording
