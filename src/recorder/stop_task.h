// Finishing a stopped recording in the background: end and visit time, duration and audio path as
// its files decide them, the recording's notice when its audio is short or missing, the removal of
// unkept audio files a little later, and a WAL checkpoint.
#pragma once

#include "core/app.h"
#include "db/database.h"
#include "state/session_machine.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace recorder {

struct FinishOptions {
  // How long the WAV files stay when they are not kept.
  std::chrono::milliseconds removal_delay{10000};
  // Saving the audio failed part way: the recording's notice says why and how much was kept.
  std::optional<state::SaveFailure> save_failure = {};
  // The time since the start on the monotonic clock: how long the recording ran, and its end when
  // the system clock was changed during it.
  std::optional<runtime::Duration> elapsed = {};
  // The recording's streaming client, still taking the service's last results after the stop
  // answered: the task ends (and checkpoints) only once those lines are in the row.
  runtime::Task final_results = {};
};

// Starts the stop task for `recording_id` and returns its handle; nobody needs to wait for it, but
// quitting does (its end means the row is finished and holds every transcript line). Only the
// fields it finishes are written: notes, title or transcript lines written meanwhile stay. With
// `keep_audio_files` false the audio path is cleared and, `removal_delay` later, every "*.wav" file
// of the recording's folder is removed (other files and the folder stay).
runtime::Task finish_stopped_recording(core::AppHandle app, std::shared_ptr<db::Database> db, std::string recording_id,
                                       bool keep_audio_files, FinishOptions opts = {});


}  // namespace recorder
