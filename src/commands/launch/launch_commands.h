// The launch-at-login commands over the autostart entry (`window::autostart`).
#pragma once

#include "dispatch/table.h"

namespace commands::launch {

// set_auto_launch, is_auto_launch_enabled.
dispatch::CommandTable launch_commands();

}  // namespace commands::launch
