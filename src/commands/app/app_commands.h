// The application core's own commands: the test command, quitting, and the privacy-permission
// commands with what each means on Linux (the microphone is a non-monitor source that opens,
// system audio is the default output's monitor that opens and delivers, accessibility is a
// reachable X display; Linux has no privacy settings panes).
#pragma once

#include "dispatch/dispatch.h"

namespace commands::app {

dispatch::CommandTable app_commands();

}  // namespace commands::app
