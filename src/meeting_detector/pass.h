// One detection pass: the probes, then the fusion of their findings into one verdict.
#pragma once

#include "meeting_detector/meeting_info.h"
#include "meeting_detector/probes.h"
#include "runtime/runtime.h"

namespace meeting_detector {

// Runs the five basic probes and, in Advanced mode with the window queries available, the
// advanced probe; blocks the calling thread for the probes' time. Never fails.
MeetingInfo detect_meeting(DetectionMode mode, const ProbeConfig& c = default_config());

// The same pass on the runtime's blocking pool, so a slow probe never holds a runtime thread.
runtime::Awaitable<MeetingInfo> detect_meeting_with_mode(runtime::Runtime& rt, DetectionMode mode,
                                                         ProbeConfig c = default_config());

}  // namespace meeting_detector
