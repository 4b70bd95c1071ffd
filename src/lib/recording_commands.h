// The recording control commands: start, stop, pause, resume, status, current id, mute flags,
// sample rate and the window-shown flag.
#pragma once

#include "core/time.h"
#include "lib/dispatch.h"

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

// "recording_" and the UTC time as %Y%m%d_%H%M%S.
std::string recording_id_at(core::time::Nanos t);
// "Recording " and the local time as "%B %d, %Y at %I:%M %p".
std::string default_title_at(core::time::Nanos t);

void register_recording_commands(dispatch::Dispatcher& d);

}  // namespace ostrel

namespace dispatch {
template <>
struct Decoder<ostrel::MeetingContext> {
  static ostrel::MeetingContext decode(const json& v);
};
}  // namespace dispatch
