// Loudness of a run of audio samples, shared by the audio chain and the transcription service.
#pragma once

#include <cmath>
#include <span>

namespace core {

// The mean of the squared samples; 0 for an empty input.
inline float mean_square(std::span<const float> samples) {
  if (samples.empty()) return 0.0f;
  float sum = 0;
  for (float s : samples) sum += s * s;
  return sum / static_cast<float>(samples.size());
}

// Root mean square; 0 for an empty input.
inline float rms(std::span<const float> samples) { return std::sqrt(mean_square(samples)); }

}  // namespace core
