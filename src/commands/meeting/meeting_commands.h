// The page's meeting-detection commands: the detection loop's start and stop, a manual pass, the
// meeting flag, the window-query access and the six detection settings (a getter and a setter
// each; a setter writes the state's cell, then "settings.json").
#pragma once

#include "dispatch/dispatch.h"
#include "meeting_detector/meeting_info.h"

#include <functional>

namespace commands::meeting {

// One detection pass in a mode; the real probes unless a test hands its own.
using PassFn = std::function<runtime::Awaitable<meeting_detector::MeetingInfo>(const core::AppHandle&,
                                                                              meeting_detector::DetectionMode)>;

dispatch::CommandTable meeting_commands(PassFn pass = {});

}  // namespace commands::meeting
