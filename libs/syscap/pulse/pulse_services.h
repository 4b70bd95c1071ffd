// The capture services over PulseAudio: the displays are the server's sinks, the main display is
// the default sink, and a stream records its display's monitor source as float32 at the configured
// rate and channel count, delivering buffers one at a time on its own main-loop thread.
#pragma once

#include "syscap/core/services.h"

#include <memory>
#include <string>

namespace syscap {

// Talks to the server that PULSE_SERVER (or the user's default) names; never spawns one.
std::shared_ptr<CaptureServices> make_pulse_services(std::string client_name = "libSyscap");

}  // namespace syscap
