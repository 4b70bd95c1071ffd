// Process-wide counters of the audio path: blocks dropped where a full channel refused them,
// reported and reset by the mixer at most every 5 s, the microphone rebuild request, and the
// signal that wakes the capture thread to look at its flags.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace audio::fsm {

inline std::atomic<std::uint64_t> DROPPED_MIC{0};
inline std::atomic<std::uint64_t> DROPPED_SPK{0};
inline std::atomic<std::uint64_t> DROPPED_SAVE_MIXED{0};
inline std::atomic<std::uint64_t> DROPPED_PROCESS_MIC{0};
inline std::atomic<std::uint64_t> DROPPED_PROCESS_SPEAKER{0};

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

// The drop report line when any counter is not 0, resetting all five; nothing otherwise.
std::optional<std::string> take_drop_report();

}  // namespace audio::fsm
