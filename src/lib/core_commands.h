// Bodies of the application core's small commands.
#pragma once

#include "lib/dispatch.h"

namespace ostrel {

void register_core_commands(dispatch::Dispatcher& d);

}  // namespace ostrel
