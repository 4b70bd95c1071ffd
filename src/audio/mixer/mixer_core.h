// The mixer's arithmetic, free of channels and clocks: input buffers, one 20 ms tick with gain,
// mute, pause, mix and clamp, levels, the system-audio silence watch and the drop report timing.
#pragma once

#include "runtime/runtime.h"

#include <chrono>
#include <cstddef>
#include <optional>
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
  // Filled only when not paused: the clamped mix and the two inputs after gain and mute.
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
  // kMixerBacklogKeep.
  Backlog drop_backlog();

  // More than 2 s without a block on either input.
  bool starved(Clock::time_point now) const { return now - last_data_ > std::chrono::seconds(2); }
  Clock::duration since_data(Clock::time_point now) const { return now - last_data_; }
  std::size_t mic_buffered() const { return mic_.size(); }
  std::size_t speaker_buffered() const { return spk_.size(); }
  std::uint64_t mic_blocks() const { return mic_blocks_; }

 private:
  SampleFifo mic_, spk_;
  Clock::time_point start_, last_data_, last_activity_, last_levels_, last_report_;
  std::uint64_t mic_blocks_ = 0;
};

}  // namespace audio::mixer
