// A recording's lifecycle, from its start to its finished row: the start and the stop (one at a
// time, a stop waiting for a start in progress), the stop before the program ends, the stop task
// that finishes the row, the recovery of recordings a killed program left and the relisting of
// folders whose rows were lost. The page's commands decode their arguments and call these.
#pragma once

// `start_recording` refuses to start without a reachable sound server and without a writable
// recording folder (none exists without an app data folder: nothing is ever written below the
// working folder instead), before any row, folder or session exists; a start whose session cannot
// start removes the row and folder it made.
//
// A stop (also `stop_and_open_latest` and the stop before exit) first waits for a start in
// progress, which has stored its row but not yet set the current id, then stops what it started;
// `stop_recording` gives both waits together its 10 s. A start still in progress after that (its
// database held by another program) is handed the stop: it ends without recording once it gets
// through, so a stop is never lost. `stop_and_open_latest` finishes the row like a stop.

#include "core/app.h"
#include "core/time.h"
#include "db/database.h"
#include "runtime/runtime.h"
#include "state/app_state.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace recorder {

// The calendar event a page may attach to a new recording.
struct MeetingContext {
  std::string event_id;
  std::string event_title;
  std::int64_t start_time = 0;
  std::int64_t end_time = 0;
  std::vector<std::string> attendees;
  std::optional<std::string> meeting_url;
};

// The debug form used in the start log line.
std::string describe(const MeetingContext& c);

// "recording_" and the UTC time as %Y%m%d_%H%M%S.
std::string recording_id_at(core::time::Nanos t);
// "Recording " and the local time as "%B %d, %Y at %I:%M %p".
std::string default_title_at(core::time::Nanos t);

// What a start was asked for.
struct StartRequest {
  std::optional<std::string> mic, spk;
  bool mic_muted = false, spk_muted = false;
  std::optional<MeetingContext> ctx;
};

// The failure of a start that a stop came for before it could record.
inline constexpr const char* kStoppedBeforeStartText = "Stopped before the recording started";

// Starts a recording: refused while one runs or another start is in progress, without a sound
// server or a writable recording folder (before any row or folder exists); then its row, the
// current id and the session, all undone when the session does not start. A stop handed to it
// while it waited (see `stop`) ends it without recording, its row and folder removed, with
// kStoppedBeforeStartText. Returns the id.
runtime::Awaitable<std::string> start(std::shared_ptr<state::StateMutex> st, std::shared_ptr<db::Database> db,
                                      core::AppHandle app, StartRequest req);

// What a stop found.
struct Stopped {
  // The recording that was current; none when nothing recorded.
  std::optional<std::string> id;
  std::optional<state::SaveFailure> save_failure;
};

// How a stop waits and what it stops.
struct StopOptions {
  // Without a limit the stop waits as long as it takes; with one, a start still in progress once it
  // has passed is handed the stop (the stop answers with nothing stopped), and a state mutex still
  // held fails the stop with "Timeout waiting for state lock" and nothing changes.
  std::optional<runtime::Duration> lock_limit;
  // With no current recording, leave the session alone and send nothing.
  bool only_current = false;
};

// Stops the current recording and starts the task that finishes its row. A start in progress is
// waited for first and the recording it started is stopped: a stop never answers while a start it
// came after can still begin recording.
runtime::Awaitable<Stopped> stop(std::shared_ptr<state::StateMutex> st, std::shared_ptr<db::Database> db,
                                 core::AppHandle app, StopOptions how);

// The stop before the application ends: the whole stop when a recording runs (or a start is in
// progress), then a short wait for the stop tasks to write their rows and take the last
// transcript lines (a later removal of unkept audio files does not run).
runtime::Awaitable<void> stop_before_exit(const core::AppHandle& app);

// Pauses (`pause`) or resumes the recording: the state's flag, the session's event and the page's
// two events, whatever the state; "Timeout waiting for state lock" when the state mutex is not
// free within 5 s.
runtime::Awaitable<void> pause_or_resume(std::shared_ptr<state::StateMutex> st, core::AppHandle app, bool pause);

// Mutes or unmutes the microphone (`mic`) or system audio: the microphone's flag goes through the
// session's input, system audio's is the state's and a session event.
runtime::Awaitable<void> set_muted(std::shared_ptr<state::StateMutex> st, bool mic, bool muted);

// How long the stop and open waits for the recording's files.
struct OpenDelays {
  // After the teardown, before the folder is looked at.
  std::chrono::milliseconds after_stop{200};
  // One extra wait when the audio is not there yet.
  std::chrono::milliseconds audio_wait{500};
};

// Stops the current recording as `stop` does ("No active recording to stop" when none), waits a
// moment for its audio, and tells the page that it is finished and should be opened. Returns its id.
runtime::Awaitable<std::string> stop_and_open(std::shared_ptr<state::StateMutex> st, std::shared_ptr<db::Database> db,
                                              core::AppHandle app, OpenDelays delays);

// Whether the recording in `folder` holds audio: either of its WAV files holds a sample (both are
// written together).
bool audio_ready(const std::filesystem::path& folder);

}  // namespace recorder
