// The recording control commands: start, stop, pause, resume, status, current id, mute flags,
// sample rate and the window-shown flag.
#pragma once

#include "lib/dispatch.h"
#include "lib/recording_library.h"

namespace ostrel {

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
