// The process-wide audio host without making it: for callers on the main thread, which must never
// wait while a host connects to the sound server.
#pragma once

#include "audio/platform/audio_platform.h"

namespace audio::platform {

// The host `default_host` returns when it exists already, else null; never connects and never
// waits for a host being made.
std::shared_ptr<Host> existing_default_host();

}  // namespace audio::platform
