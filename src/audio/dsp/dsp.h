// Sample arithmetic of the microphone path: conversion of device buffers to mono float and the
// block resampler shared with the transcription client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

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

}  // namespace audio::dsp
