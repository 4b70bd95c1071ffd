/*
 * Converts a block between sample rates by copying, averaging whole groups or interpolating
 * linearly, in that order of preference.
 */
#include "audio/fsm/resample.h"

namespace audio::fsm {

std::vector<float> resample_with_aa(std::span<const float> in, std::uint32_t source_rate, std::uint32_t target_rate) {
  // Returning here on a zero rate also keeps the modulo and divisions below from dividing by zero.
  if (in.empty() || source_rate == target_rate || target_rate == 0 || source_rate == 0)
    return std::vector<float>(in.begin(), in.end());
  if (target_rate < source_rate && source_rate % target_rate == 0) {
    const std::size_t k = source_rate / target_rate;
    // Rounding down keeps every read inside the input: 7 samples with k = 3 give 2 outputs from
    // indexes 0 to 5.
    std::vector<float> out(in.size() / k);
    for (std::size_t i = 0; i < out.size(); ++i) {
      float sum = 0;
      for (std::size_t j = 0; j < k; ++j) sum += in[i * k + j];
      out[i] = sum / static_cast<float>(k);
    }
    return out;
  }
  const float step = static_cast<float>(source_rate) / static_cast<float>(target_rate);
  const auto n = static_cast<std::size_t>(static_cast<float>(in.size()) / step);
  std::vector<float> out(n);
  // From 24000 to 48000, step 0.5 turns 2 samples into 4, at positions 0, 0.5, 1 and 1.5; the last
  // repeats in[1].
  for (std::size_t i = 0; i < n; ++i) {
    const float pos = static_cast<float>(i) * step;
    const auto idx = static_cast<std::size_t>(pos);
    const float frac = pos - static_cast<float>(idx);
    const float a = idx < in.size() ? in[idx] : 0.0f;
    const float b = idx + 1 < in.size() ? in[idx + 1] : a;
    out[i] = a + (b - a) * frac;
  }
  return out;
}

}  // namespace audio::fsm
