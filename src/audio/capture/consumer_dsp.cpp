/*
 * Does the sample arithmetic on blocks of system audio and joins them into chunks. Levelling
 * depends on the one block alone, while the call count of the gate and the samples of the chunk
 * begun are kept between calls.
 */
#include "audio/capture/consumer_dsp.h"
#include "audio/dsp/dsp.h"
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
  // An RMS of 0.05 gives a gain of 2; 0.001 would ask for 100 and is held at 20. A silent block
  // keeps gain 1, which avoids dividing by zero.
  const float gain = ms > 0 ? std::clamp(0.1f / std::sqrt(ms), 0.5f, 20.0f) : 1.0f;
  std::size_t i = 0;
#if defined(__SSE2__)
  // Four samples at a time with the same single-precision operations as below.
  using dsp::clamp4;
  const __m128 g = _mm_set1_ps(gain), one = _mm_set1_ps(1.0f), minus_one = _mm_set1_ps(-1.0f),
               half = _mm_set1_ps(0.5f), top = _mm_set1_ps(0.98f), bottom = _mm_set1_ps(-0.98f),
               sign = _mm_set1_ps(-0.0f);
  for (; i + 4 <= block.size(); i += 4) {
    const __m128 x = clamp4(_mm_mul_ps(_mm_loadu_ps(&block[i]), g), minus_one, one);
    const __m128 h = _mm_mul_ps(half, x);
    // `sign` has only the sign bit set, so clearing that bit in `h` gives its absolute value.
    const __m128 y = _mm_div_ps(h, _mm_add_ps(_mm_andnot_ps(sign, h), one));
    _mm_storeu_ps(&block[i], clamp4(y, bottom, top));
  }
#endif
  // After the SSE2 loop nothing is left here, as 512 divides by four; without SSE2 this handles
  // the whole block.
  for (; i < block.size(); ++i) {
    float& s = block[i];
    const float x = std::clamp(s * gain, -1.0f, 1.0f);
    const float h = 0.5f * x;
    // A full-scale x of 1 becomes 0.5 / 1.5, or about 0.333.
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
      // A NaN counts as non-zero although the maximum skips it.
      if (s != 0.0f) ++non_zero;
    }
    const float rms = core::rms(samples);
    *stats_line = fmt::format("[SPEAKER] Raw audio stats: RMS={:.6f} max={:.6f} non_zero={}", rms, mx, non_zero);
  }
  return true;
}

std::optional<std::vector<float>> ChunkBuilder::append(const Block512& b) {
  chunk_.insert(chunk_.end(), b.begin(), b.end());
  // 32 blocks are 16384 samples, about 0.341 s, so the 33rd completes the chunk at 16896.
  if (static_cast<float>(chunk_.size()) / 48000.0f < 0.35f) return std::nullopt;
  // The next chunk gets room for what this one held: with whole blocks every chunk is as long.
  std::vector<float> done;
  done.reserve(chunk_.size());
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
