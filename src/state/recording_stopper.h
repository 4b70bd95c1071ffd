// What stops the running recording before the application quits or restarts, so its row and files
// are finished. The recording commands register theirs in the application's registry; the exit
// path (shell/exit.h) calls it, and falls back to stopping the state's session without one.
#pragma once

#include "core/app.h"
#include "runtime/runtime.h"

#include <functional>

namespace state {

struct RecordingStopper {
  std::function<runtime::Awaitable<void>(const core::AppHandle&)> stop;
};

}  // namespace state
