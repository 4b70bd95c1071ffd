// Deadline waits on a PulseAudio threaded main loop, the loop's own condition instead of sleeps.
#pragma once

// Waits outside the channels: the PulseAudio host waits on its threaded main loop's condition with
// `pulse_wait_until` (`audio/platform/pulse_wait.h`), which its callbacks signal. `os::run` waits
// for a child whose output has closed on the child's pidfd with the rest of its time limit (on a
// thread's `waitid` where no pidfd can be had). The capture thread sleeps on `wait_capture_for`
// (`audio/capture/wake.h`): the teardown and every request to rebuild the microphone call
// `wake_capture` after raising their flag, so it sees them at once; it also looks at its flags and
// channels every 500 ms.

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
