/*
 * Pauses, resumes and mutes a recording by setting shared flags and passing events to the session
 * machine while holding the state lock. pause_or_resume gives up on the lock after a time limit
 * and throws, while set_muted asks for it without one.
 */
#include "recorder/log.h"
#include "recorder/recorder.h"

namespace recorder {

runtime::Awaitable<void> pause_or_resume(std::shared_ptr<state::StateMutex> st, core::AppHandle app, bool pause) {
  const char* tag = pause ? "[PAUSE]" : "[RESUME]";
  log()->info("{} {} recording command called", tag, pause ? "Pause" : "Resume");
  auto g = co_await st->lock_for(state::kPauseLockTimeout);
  if (!g) {
    log()->error("{} Timeout waiting for state lock", tag);
    throw core::Error(state::kLockTimeoutText);
  }
  (*g)->is_paused->set(pause);
  state::SessionEvent ev = pause ? state::SessionEvent(state::Pause{}) : state::SessionEvent(state::Resume{});
  // The guard lives until the coroutine ends, so the lock stays held across this wait. The app
  // events follow it, and an exception from the handling skips them.
  auto handled = (*g)->session_machine->handle(std::move(ev));
  co_await std::move(handled);
  app->emit(pause ? "recording-paused" : "recording-resumed", nullptr);
  app->emit(pause ? "paused" : "resumed", nullptr);
  log()->info("{} Recording {}, events emitted", tag, pause ? "paused" : "resumed");
}

runtime::Awaitable<void> set_muted(std::shared_ptr<state::StateMutex> st, bool mic, bool muted) {
  auto g = co_await st->lock();
  if (mic) {
    co_await g->set_mic_muted(muted);
  } else {
    g->speaker_muted->set(muted);
    state::SessionEvent ev = state::SetSpeakerMuted{muted};
    auto handled = g->session_machine->handle(std::move(ev));
    co_await std::move(handled);
  }
}

}  // namespace recorder
