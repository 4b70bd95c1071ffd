// Block resampling for the audio pipeline.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace audio::fsm {

// Resamples one block without keeping state between calls. Empty input or equal rates give a
// copy. Down by a whole factor k: each output is the mean of k consecutive inputs from the start,
// len / k outputs, a final short group dropped. Otherwise linear interpolation with the step
// source / target (32-bit float), len / step outputs, a position past the end reading 0 and the
// last sample pairing with itself.
std::vector<float> resample_with_aa(std::span<const float> samples, std::uint32_t source_rate, std::uint32_t target_rate);

}  // namespace audio::fsm
