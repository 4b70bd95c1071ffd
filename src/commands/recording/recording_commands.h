// The recording commands: start, stop, pause, resume, status, current id, mute flags, sample rate
// and the window-shown flag; the commands that tie a recording to its folder (stop-and-open, the
// folder's path, whether its audio is ready); and the per-recording files (the mixed audio file,
// the notes and transcript text files, the recordings folder). The recording's lifecycle itself
// (start, stop, the stop task, recovery and relisting) is the recorder's; these decode the page's
// arguments and call it.
#pragma once

#include "core/app.h"
#include "dispatch/dispatch.h"
#include "recorder/recorder.h"

namespace commands::recording {

// How long the stop and open waits for the recording's files.
using Delays = recorder::OpenDelays;

// The commands named at the top of this header, as one table.
dispatch::CommandTable recording_commands(Delays delays = {});
// Registers the recording stopper that the exit path calls.
void manage_recording_stopper(const core::AppHandle& app);

}  // namespace commands::recording

namespace dispatch {
template <>
struct Decoder<recorder::MeetingContext> {
  static recorder::MeetingContext decode(const json& v);
};
}  // namespace dispatch
