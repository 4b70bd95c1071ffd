// Commands that tie the running recording to its folder: stop-and-open, the folder's path and
// whether its audio is ready.
#pragma once

#include "lib/dispatch.h"

#include <chrono>

namespace commands::recording {

struct Delays {
  // After the teardown, before the folder is looked at.
  std::chrono::milliseconds after_stop{200};
  // One extra wait when the audio file is not there yet.
  std::chrono::milliseconds audio_wait{500};
};

void register_recording_commands(dispatch::Dispatcher& d, Delays delays = {});

}  // namespace commands::recording
