// Where a recording's streams end at its stop. The sound server hands over audio a fragment at a
// time, so at the stop the last fragment captured before it is still on its way: each stream takes
// the first buffer delivered after the stop, keeps the part of it that was captured before the
// stop, and nothing after it.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

namespace audio::capture {

// How long a stream may take, after the stop, to deliver the buffer that holds it (the sound
// server's fragments are 100 ms).
inline constexpr std::chrono::milliseconds kStopDrainLimit{300};

// The instant a recording stopped; set once, by its capture thread when it sees the stop.
class StopClock {
 public:
  using Clock = std::chrono::steady_clock;
  void mark() { mark_at(Clock::now()); }
  void mark_at(Clock::time_point t) {
    std::int64_t none = 0;
    at_.compare_exchange_strong(none, t.time_since_epoch().count());
  }
  std::optional<Clock::time_point> at() const {
    const auto v = at_.load();
    if (v == 0) return std::nullopt;
    return Clock::time_point(Clock::duration(v));
  }

 private:
  std::atomic<std::int64_t> at_{0};
};

// One stream's end: `keep` runs on the stream's callback thread for each buffer delivered.
class StreamCut {
 public:
  using Clock = StopClock::Clock;
  explicit StreamCut(std::shared_ptr<const StopClock> clock) : clock_(std::move(clock)) {}

  // How many of the `frames` frames (at `rate`) just delivered at `now` belong to the recording:
  // all before the stop; of the first buffer after it, those captured before it (its last frames
  // were captured just before their delivery); none after that.
  std::size_t keep(std::size_t frames, std::uint32_t rate, Clock::time_point now = Clock::now()) {
    if (done_.load()) return 0;
    const auto stop = clock_ ? clock_->at() : std::nullopt;
    if (!stop) return frames;
    const auto late = std::chrono::duration<double>(std::max(now - *stop, Clock::duration::zero())).count();
    const auto after = static_cast<std::size_t>(late * rate);
    done_.store(true);
    return frames - std::min(frames, after);
  }
  bool done() const { return done_.load(); }
  // Waits until the buffer that ends the stream came, or `limit` passed (a stream that delivers
  // nothing more).
  bool wait_done(std::chrono::milliseconds limit) const {
    const auto until = Clock::now() + limit;
    while (!done() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
  }

 private:
  std::shared_ptr<const StopClock> clock_;
  std::atomic<bool> done_{false};
};

}  // namespace audio::capture
