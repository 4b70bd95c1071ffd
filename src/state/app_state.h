// The process-wide application state, registered behind one asynchronous mutex. Each flag and
// settings mirror sits in its own shared cell, so holders of a cloned handle (the detection loop)
// read and write it without the mutex. Lock order: the state's mutex first, then one cell, each
// cell held for a single read or write.
#pragma once

#include "core/app.h"
#include "runtime/runtime.h"
#include "runtime/sync.h"
#include "state/detection_levels.h"
#include "state/session_machine.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace db {
class Database;
}
namespace transcription::server {
struct TranscriptionServer;
}

namespace state {

struct AppState {
  // Creates the session machine, then reads the ten settings keys from "settings.json" (a store
  // that cannot be opened gives every default with one warning per key). Never fails.
  static AppState create(const core::AppHandle& app, const SessionMachineFactory& make_machine);

  std::unique_ptr<SessionMachine> session_machine;
  std::shared_ptr<transcription::server::TranscriptionServer> transcription_server;
  std::shared_ptr<db::Database> database;
  runtime::Shared<bool> mic_muted;
  runtime::Shared<bool> speaker_muted;
  runtime::Shared<bool> is_paused;
  runtime::Shared<std::optional<std::string>> current_recording_id;
  std::optional<runtime::Task> detection_task;
  std::shared_ptr<std::atomic<bool>> detection_running;
  runtime::Shared<bool> meeting_active;
  runtime::Shared<bool> auto_record_on_meeting;
  runtime::Shared<state::DetectionMode> detection_mode;
  runtime::Shared<state::ConfidenceLevel> detection_sensitivity;
  runtime::Shared<state::ConfidenceLevel> auto_record_threshold;
  runtime::Shared<bool> auto_stop_enabled;
  runtime::Shared<std::uint64_t> meeting_end_grace_period;
  runtime::Shared<bool> menu_bar_mode;
  runtime::Shared<bool> window_manually_shown;
  runtime::Shared<bool> keep_audio_files;
  runtime::Shared<bool> auto_delete_enabled;
  runtime::Shared<std::uint64_t> auto_delete_days;
  core::AppHandle app_handle;

  // Called with the state's mutex held. Start carries the recording's transcript sink, built from
  // this state: the current id's cell, the database's line append (none without a database) and
  // whether this state holds the transcription service once the start has finished.
  runtime::Awaitable<void> start_recording(std::string session_id, std::optional<std::string> mic_device,
                                           std::optional<std::string> speaker_device, bool mic_muted,
                                           bool speaker_muted);
  runtime::Awaitable<void> stop_recording();
  runtime::Awaitable<void> set_mic_muted(bool muted);
  runtime::Awaitable<bool> is_mic_muted();
};

// The registered value: the state behind its mutex.
using StateMutex = runtime::Mutex<AppState>;

// How long commands wait for the state's mutex; every other command waits without a limit.
inline constexpr std::chrono::milliseconds kStopLockTimeout{10000};
inline constexpr std::chrono::milliseconds kPauseLockTimeout{5000};
inline constexpr std::chrono::milliseconds kStatusLockTimeout{500};
inline constexpr const char* kLockTimeoutText = "Timeout waiting for state lock";

// Locks the state within `limit`; throws core::Error(kLockTimeoutText) when it runs out.
runtime::Awaitable<StateMutex::Guard> lock_within(StateMutex& state, std::chrono::milliseconds limit);

}  // namespace state
