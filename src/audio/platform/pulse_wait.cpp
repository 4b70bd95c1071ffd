/*
 * Gives the PulseAudio loop's untimed wait a deadline: a time event on the loop sets a flag and
 * signals it.
 */
#include "audio/platform/pulse_wait.h"

#include <pulse/rtclock.h>

namespace audio::platform {

namespace {

struct DeadlineTimer {
  pa_threaded_mainloop* ml;
  bool fired = false;
};

void on_deadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
  auto* t = static_cast<DeadlineTimer*>(self);
  t->fired = true;
  pa_threaded_mainloop_signal(t->ml, 0);
}

}  // namespace

bool pulse_wait_until(pa_threaded_mainloop* ml, pa_context* ctx, std::chrono::steady_clock::time_point deadline,
                      const std::function<bool()>& done) {
  if (done()) return true;
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  // The callback points into this stack frame, so the event is freed before returning. The loop's
  // lock, held by the caller, keeps the callback from running in between.
  DeadlineTimer timer{ml};
  pa_time_event* ev = pa_context_rttime_new(ctx, pa_rtclock_now() + static_cast<pa_usec_t>(left.count()), &on_deadline, &timer);
  if (!ev) return done();
  while (!done() && !timer.fired) pa_threaded_mainloop_wait(ml);
  auto* api = pa_threaded_mainloop_get_api(ml);
  api->time_free(ev);
  return done();
}

}  // namespace audio::platform
