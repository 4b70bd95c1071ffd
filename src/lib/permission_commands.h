// The privacy-permission commands, with what each means on Linux: the microphone is a
// non-monitor source that opens, system audio is the default output's monitor that opens and
// delivers, and accessibility is a reachable X display. Linux has no privacy settings panes.
#pragma once

#include "lib/dispatch.h"

namespace ostrel {

void register_permission_commands(dispatch::Dispatcher& d);

}  // namespace ostrel
