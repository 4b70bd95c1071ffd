// What the recording commands need of the recordings library: storing a new recording's row and
// finishing it after the stop. The library registers its implementation with the application
// (`App::manage<ostrel::RecordingLibrary>`); the commands inject it as `db`.
#pragma once

#include "core/app.h"
#include "core/time.h"
#include "runtime/runtime.h"

#include <optional>
#include <string>
#include <vector>

namespace ostrel {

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

// The row of a recording as the start stores it.
struct NewRecording {
  std::string id;
  core::time::Nanos created_at{};
  core::time::Nanos visited_at{};
  core::time::Nanos record_start{};
  std::string title;
  std::optional<std::string> event_id;
  std::optional<std::string> event_title;
  std::optional<std::int64_t> event_start_time;
  std::optional<std::int64_t> event_end_time;
  std::optional<std::string> event_attendees;  // compact JSON array of texts
  std::optional<std::string> meeting_url;
};

class RecordingLibrary {
 public:
  virtual ~RecordingLibrary() = default;
  // Inserts the row; throws core::Error with the database's error text.
  virtual runtime::Awaitable<void> create_recording(NewRecording row) = 0;
  // Whether a row with this id exists.
  virtual runtime::Awaitable<bool> recording_exists(std::string id) = 0;
  // Starts the stop task of a recording (detached): end and visit time, duration, audio path.
  virtual void finish_stopped_recording(const core::AppHandle& app, const std::string& id, bool keep_audio_files) = 0;
};

}  // namespace ostrel
