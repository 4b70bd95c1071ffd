// Quitting or restarting while a recording runs first stops it, so its row and files are finished.
#pragma once

#include "core/app.h"
#include "runtime/runtime.h"
#include "state/recording_stopper.h"

#include <functional>

namespace shell {

// What stops the running recording before an exit. The recording commands register their own
// (the whole stop with its finishing task) through the application's registry; without one the
// state's session is stopped under the state mutex, waiting at most the stop command's limit.
using RecordingStopper = state::RecordingStopper;

// Stops a running recording; never throws (a failure is logged).
runtime::Awaitable<void> stop_recording_before_exit(const core::AppHandle& app);

}  // namespace shell
