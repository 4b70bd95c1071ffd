// Deadline waits on a PulseAudio threaded main loop, the loop's own condition instead of sleeps.
#pragma once

#include <pulse/context.h>
#include <pulse/thread-mainloop.h>

#include <chrono>
#include <functional>

namespace audio::platform {

// Waits, with the loop's lock held, until `done()` holds or `deadline` passes, and returns
// `done()`. The loop's callbacks wake the wait with pa_threaded_mainloop_signal; a time event of
// `ctx` on the loop wakes it at the deadline. `ctx` needs no connection.
bool pulse_wait_until(pa_threaded_mainloop* ml, pa_context* ctx, std::chrono::steady_clock::time_point deadline,
                      const std::function<bool()>& done);

}  // namespace audio::platform
