// Per-recording file commands: the mixed audio file (exists, reveal), the notes file, the
// transcript text file and opening the recordings folder.
#pragma once

#include "lib/dispatch.h"

namespace ostrel {

void register_recording_file_commands(dispatch::Dispatcher& d);

}  // namespace ostrel
