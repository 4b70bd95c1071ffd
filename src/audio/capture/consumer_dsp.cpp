#include "audio/capture/consumer_dsp.h"
#include "core/samples.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace audio::capture {

void level_and_limit(Block512& block) {
  float sq = 0;
  for (float s : block) sq += s * s;
  const float ms = sq * (1.0f / 512.0f);
  const float gain = ms > 0 ? std::clamp(0.1f / std::sqrt(ms), 0.5f, 20.0f) : 1.0f;
  for (float& s : block) {
    const float x = std::clamp(s * gain, -1.0f, 1.0f);
    const float h = 0.5f * x;
    s = std::clamp(h / (std::fabs(h) + 1.0f), -0.98f, 0.98f);
  }
}

bool Gate::decide(const Block512& samples, std::optional<std::string>* stats_line) {
  if (++calls_ < 94) return true;
  calls_ = 0;
  if (stats_line) {
    float mx = 0;
    std::size_t non_zero = 0;
    for (float s : samples) {
      if (!std::isnan(s)) mx = std::max(mx, std::fabs(s));
      if (s != 0.0f) ++non_zero;
    }
    const float rms = core::rms(samples);
    *stats_line = fmt::format("[SPEAKER] Raw audio stats: RMS={:.6f} max={:.6f} non_zero={}", rms, mx, non_zero);
  }
  return true;
}

std::optional<std::vector<float>> ChunkBuilder::append(const Block512& b) {
  chunk_.insert(chunk_.end(), b.begin(), b.end());
  if (static_cast<float>(chunk_.size()) / 48000.0f < 0.35f) return std::nullopt;
  std::vector<float> done;
  done.reserve(192000);
  done.swap(chunk_);
  return done;
}

std::optional<std::vector<float>> ChunkBuilder::take_rest() {
  if (chunk_.empty()) return std::nullopt;
  std::vector<float> rest;
  rest.swap(chunk_);
  return rest;
}

}  // namespace audio::capture
