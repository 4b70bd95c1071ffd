// The microphone rebuild request and the signal that wakes the capture thread to look at its flags.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace audio::capture {

// Asks the capture thread to rebuild the microphone stream (followed by `wake_capture`).
inline std::atomic<bool> REQUEST_REINIT_MIC{false};

namespace detail {
struct CaptureWake {
  std::mutex m;
  std::condition_variable cv;
};
inline CaptureWake CAPTURE_WAKE;
}  // namespace detail

// Wakes a capture thread waiting in `wait_capture_for`; called after raising a flag it ends or
// rebuilds on, so that it sees the change at once instead of at its next look.
inline void wake_capture() {
  { std::lock_guard l(detail::CAPTURE_WAKE.m); }
  detail::CAPTURE_WAKE.cv.notify_all();
}

// Waits until `done()` holds (looked at on each `wake_capture`) or `d` has passed.
template <class Pred>
void wait_capture_for(std::chrono::milliseconds d, Pred done) {
  std::unique_lock l(detail::CAPTURE_WAKE.m);
  detail::CAPTURE_WAKE.cv.wait_for(l, d, done);
}

}  // namespace audio::capture
