// The page's memory commands: the program's resident memory as text, and profiling turned on
// (with a measurement logged at once) or off, over the memory profiler.
#pragma once

#include "dispatch/table.h"

namespace commands::memory_profiler {

// get_app_memory_usage, enable_memory_profiling, disable_memory_profiling.
dispatch::CommandTable memory_profiler_commands();

}  // namespace commands::memory_profiler
