// The mixer's arithmetic, free of channels and clocks: input buffers, one 20 ms tick with gain,
// mute, pause, mix and limiter, levels, the system-audio silence watch and the drop report timing.
#pragma once

#include "runtime/runtime.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace audio::mixer {

inline constexpr std::size_t kMixBlock = 960;
inline constexpr float kMixGain = 3.0f;
// At least this long between two levels events.
inline constexpr auto kLevelsPeriod = std::chrono::milliseconds(100);
// Ticks later than this when the mixer wakes are skipped, not made up.
inline constexpr auto kMixerMaxLate = std::chrono::seconds(1);
// An input that holds more than a second beyond the clock has fallen behind it (a sound server
// that stalled and then delivered the stalled time at once): its oldest samples are dropped down
// to what one wake normally leaves, so the recording stays with the room.
inline constexpr std::size_t kMixerMaxBacklog = 48000;
inline constexpr std::size_t kMixerBacklogKeep = 4800;
// The stalled time comes in pieces, over several wakes, and the two sources' pieces can come more
// than a second apart: for this long after such a drop, an input that goes on holding more than
// kMixerStallLag at every wake for kMixerStallLagSpan has the least it held over that span, less
// kMixerBacklogKeep, dropped too. The rest of the stall would otherwise stay in the input as a
// lag of up to a second against the room and the other source for the rest of the recording.
inline constexpr auto kMixerStallCatchUp = std::chrono::seconds(3);
inline constexpr std::size_t kMixerStallLag = 2 * kMixerBacklogKeep;
inline constexpr auto kMixerStallLagSpan = std::chrono::milliseconds(300);

// The mix's peak limiter. The sum of the two gained inputs passes unchanged while it stays below
// full scale; where it would reach it, the gain comes down over a short look-ahead to bring the
// peak to kLimiterCeiling and recovers smoothly afterwards, so the mix is never clipped.
inline constexpr float kLimiterCeiling = 0.99f;
// The gain starts coming down this many samples (2 ms) before a peak.
inline constexpr std::size_t kLimiterAttack = 96;
// Time constant of the recovery after a peak.
inline constexpr float kLimiterReleaseSec = 0.06f;

class MixLimiter {
 public:
  // Limits `block` in place. `ahead` holds what follows it, as far as it is known already (shorter
  // or empty when not), so that the gain can come down before a peak at the start of the next block.
  void apply(std::span<float> block, std::span<const float> ahead);
  float gain() const { return 1.0f - depth_; }

 private:
  // The gain recovering over `block`, which allows full gain everywhere.
  void recover_only(std::span<float> block);
  float depth_ = 0.0f;  // 1 less the gain
  // The gain that each of the last block's final samples needs on its own (1 below full scale): a
  // peak early in a block brings the gain down over the end of the one before as far as it can.
  std::vector<float> tail_ = std::vector<float>(kLimiterAttack - 1, 1.0f);
  bool tail_clear_ = true;  // every one of `tail_` is 1
  std::vector<float> need_, from_start_, from_end_;
  std::vector<double> sums_;
};

struct TickFlags {
  bool paused = false;
  bool mic_muted = false;
  bool speaker_muted = false;
};

struct Levels {
  float mic = 0;
  float speaker = 0;
  float elapsed_sec = 0;
};

struct Backlog {
  std::size_t mic = 0, speaker = 0;  // samples dropped
};

struct TickOutput {
  // Filled only when not paused: the limited mix and the two inputs after gain and mute.
  bool send = false;
  std::vector<float> mix, mic, speaker;
  std::size_t mic_have = 0, spk_have = 0;
  bool system_audio_inactive = false;
  std::optional<Levels> levels;
  bool drop_report_due = false;
};

// A FIFO of samples that grows without bound and is cut from the front.
class SampleFifo {
 public:
  void append(const std::vector<float>& v) { buf_.insert(buf_.end(), v.begin(), v.end()); }
  std::size_t size() const { return buf_.size() - head_; }
  // Moves up to n samples into the front of `out`, returning how many.
  std::size_t take(float* out, std::size_t n);
  // The oldest samples, up to n, without taking them.
  std::span<const float> peek(std::size_t n) const { return {buf_.data() + head_, std::min(n, size())}; }
  // Drops the oldest samples beyond the newest `keep`; returns how many.
  std::size_t keep_newest(std::size_t keep);

 private:
  void advance(std::size_t n);
  std::vector<float> buf_;
  std::size_t head_ = 0;
};

class MixerCore {
 public:
  using Clock = std::chrono::steady_clock;
  MixerCore(Clock::time_point start, Clock::time_point now);

  void push_mic(const std::vector<float>& b, Clock::time_point now);
  void push_speaker(const std::vector<float>& b, Clock::time_point now);
  TickOutput tick(const TickFlags& f, Clock::time_point now);
  // Drops the oldest samples of an input holding more than kMixerMaxBacklog, down to
  // kMixerBacklogKeep, and after such a drop what is left of the stall (see kMixerStallCatchUp).
  // Called once per wake, after its ticks.
  Backlog drop_backlog(Clock::time_point now);
  // Drops the oldest system-audio samples beyond the span the microphone buffer holds.
  void align_speaker_to_mic() { spk_.keep_newest(mic_.size()); }

  // More than 2 s without a block on either input.
  bool starved(Clock::time_point now) const { return now - last_data_ > std::chrono::seconds(2); }
  Clock::duration since_data(Clock::time_point now) const { return now - last_data_; }
  std::size_t mic_buffered() const { return mic_.size(); }
  std::size_t speaker_buffered() const { return spk_.size(); }
  std::uint64_t mic_blocks() const { return mic_blocks_; }

 private:
  // An input's watch for the rest of a stall: since when it has held more than kMixerStallLag at
  // every wake, and the least it held meanwhile.
  struct StallLag {
    std::optional<Clock::time_point> over_since;
    std::size_t least = 0;
    std::size_t drop(SampleFifo& in, Clock::time_point now);
  };
  SampleFifo mic_, spk_;
  StallLag mic_lag_, spk_lag_;
  std::optional<Clock::time_point> catch_up_until_;
  MixLimiter limiter_;
  std::vector<float> ahead_;  // the limiter's look-ahead, kept between ticks
  Clock::time_point start_, last_data_, last_activity_, last_levels_, last_report_;
  std::uint64_t mic_blocks_ = 0;
};

}  // namespace audio::mixer
