// The system-audio consumer's per-block processing: level control, soft limiter, statistics gate
// and the 0.35 s chunks sent to the mixer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace audio::capture {

using Block512 = std::array<float, 512>;

// Brings the block's RMS towards 0.1 (gain between 0.5 and 20), then limits softly to 1/3.
void level_and_limit(Block512& block);

// Statistics of every 94th block; always lets the block pass.
class Gate {
 public:
  // True always; `stats_line` receives the statistics text on every 94th call.
  bool decide(const Block512& samples, std::optional<std::string>* stats_line = nullptr);

 private:
  std::uint32_t calls_ = 0;
};

// Collects processed blocks into chunks of at least 0.35 s at 48 kHz.
class ChunkBuilder {
 public:
  ChunkBuilder() { chunk_.reserve(192000); }
  // Appends a block; returns the finished chunk when it reached 0.35 s.
  std::optional<std::vector<float>> append(const Block512& b);
  // The samples of the chunk begun but not finished, when there are any.
  std::optional<std::vector<float>> take_rest();

 private:
  std::vector<float> chunk_;
};

}  // namespace audio::capture
