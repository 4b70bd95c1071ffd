/*
 * Leaves the whole stop to a registered stopper if there is one, and otherwise stops the session
 * while holding the state lock. Standard exceptions from either way are logged and go no further.
 */
#include "shell/exit.h"

#include "core/log.h"
#include "state/app_state.h"

namespace shell {

runtime::Awaitable<void> stop_recording_before_exit(const core::AppHandle& app) {
  auto log = core::logger("shell");
  try {
    if (auto custom = app->try_state<RecordingStopper>(); custom && custom->stop) {
      co_await custom->stop(app);
      co_return;
    }
    auto st = app->try_state<state::StateMutex>();
    if (!st) co_return;
    auto guard = co_await state::lock_within(*st, state::kStopLockTimeout);
    auto id = guard->current_recording_id->get();
    if (!id) co_return;
    log->info("[STOP] Stopping recording {} before the application ends", *id);
    co_await guard->stop_recording();
    // Cleared after the stop has returned, so a stop that throws leaves the id set.
    guard->current_recording_id->set(std::nullopt);
  } catch (const std::exception& e) {
    log->error("[STOP] Could not stop the recording before the application ends: {}", e.what());
  }
}

}  // namespace shell
