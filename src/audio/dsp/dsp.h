// Sample arithmetic of the microphone path: conversion of device buffers to mono float and the
// block resampler shared with the transcription client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace audio::dsp {

// Interleaved device samples to mono float, appended to `out` (which is cleared first). A last
// frame shorter than `channels` still gives one sample, divided by the full channel count.
void downmix_to_mono(std::span<const float> in, std::uint16_t channels, std::vector<float>& out);
void downmix_to_mono(std::span<const std::int16_t> in, std::uint16_t channels, std::vector<float>& out);
void downmix_to_mono(std::span<const std::uint16_t> in, std::uint16_t channels, std::vector<float>& out);

// Statistics of one float callback over every interleaved sample.
struct BufferStats {
  float rms = 0;
  float max = 0;
  std::size_t non_zero = 0;
};
BufferStats buffer_stats(std::span<const float> in);

// Resamples one block on its own: integer decimation by averaging when `in_rate` is a whole
// multiple of `out_rate`, linear interpolation otherwise. Equal rates or an empty input give a
// copy; a rate of 0 gives an empty block (nothing can be resampled from or to it).
std::vector<float> resample_with_aa(std::span<const float> samples, std::uint32_t in_rate, std::uint32_t out_rate);

#if defined(__SSE2__)
// Four samples limited to [lo, hi] as std::clamp limits one: a select on each ordered comparison,
// so a NaN passes through.
inline __m128 clamp4(__m128 v, __m128 lo, __m128 hi) {
  const __m128 below = _mm_cmplt_ps(v, lo);
  v = _mm_or_ps(_mm_and_ps(below, lo), _mm_andnot_ps(below, v));
  const __m128 above = _mm_cmplt_ps(hi, v);
  return _mm_or_ps(_mm_and_ps(above, hi), _mm_andnot_ps(above, v));
}
#endif

}  // namespace audio::dsp
