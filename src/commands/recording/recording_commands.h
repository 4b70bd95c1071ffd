// The recording commands: start, stop, pause, resume, status, current id, mute flags, sample rate
// and the window-shown flag; the commands that tie a recording to its folder (stop-and-open, the
// folder's path, whether its audio is ready); and the per-recording files (the mixed audio file,
// the notes and transcript text files, the recordings folder).
#pragma once

#include "core/app.h"
#include "core/time.h"
#include "dispatch/dispatch.h"
#include "runtime/runtime.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace db {
class Database;
}

namespace commands::recording {

struct Delays {
  // After the teardown, before the folder is looked at.
  std::chrono::milliseconds after_stop{200};
  // One extra wait when the audio file is not there yet.
  std::chrono::milliseconds audio_wait{500};
};

// The commands named at the top of this header, as one table.
dispatch::CommandTable recording_commands(Delays delays = {});
// Registers the recording stopper that the exit path calls.
void manage_recording_stopper(const core::AppHandle& app);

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

// Finishes the recordings that a previous run left without an end (the process was killed or
// crashed): each WAV file's header is mended to describe every whole sample the file holds, and the
// row gets its end (the audio's last write), the kept audio's length as its duration and its audio
// path, or, with `keep_audio_files` false, no path and its WAV files removed. Each is logged at
// warning level; returns their ids.
runtime::Awaitable<std::vector<std::string>> finish_interrupted_recordings(core::AppHandle app,
                                                                           std::shared_ptr<::db::Database> db,
                                                                           bool keep_audio_files);

// Gives every recording folder without a row (the database that listed it was lost) a row again,
// from what the folder holds: the start time of its id, its audio's length and path (a header
// left short by a killed program is mended first), "transcript.srt" (else "transcript.txt") and
// "notes.md"; the title is the usual one of its start. Returns their ids.
runtime::Awaitable<std::vector<std::string>> relist_recording_folders(core::AppHandle app,
                                                                      std::shared_ptr<::db::Database> db);

// "recording_" and the UTC time as %Y%m%d_%H%M%S.
std::string recording_id_at(core::time::Nanos t);
// "Recording " and the local time as "%B %d, %Y at %I:%M %p".
std::string default_title_at(core::time::Nanos t);

}  // namespace commands::recording

namespace dispatch {
template <>
struct Decoder<commands::recording::MeetingContext> {
  static commands::recording::MeetingContext decode(const json& v);
};
}  // namespace dispatch
