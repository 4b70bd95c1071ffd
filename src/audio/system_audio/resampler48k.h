// Streaming linear resampler from a tap's source rate to 48 kHz, carrying its position and
// unconsumed input from block to block.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace audio::system_audio {

class Resampler48k {
 public:
  explicit Resampler48k(std::uint32_t in_rate);
  // Switches to a new source rate, discarding the input buffered at the old one.
  void reset(std::uint32_t in_rate);
  std::uint32_t in_rate() const { return in_rate_; }
  void push(std::span<const float> samples) { buf_.insert(buf_.end(), samples.begin(), samples.end()); }
  // Input samples needed before the next block can be made.
  std::size_t need() const;
  // The next 512 samples at 48 kHz, or nothing while too little input is buffered.
  std::optional<std::array<float, 512>> pop_block();
  std::size_t buffered() const { return buf_.size(); }

 private:
  std::vector<float> buf_;
  std::uint32_t in_rate_ = 0;
  float step_ = 0;
  float pos_ = 0;
  float last_ = 0;
};

}  // namespace audio::system_audio
