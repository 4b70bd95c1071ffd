/*
 * Converts sample buffers for the audio path: interleaved float or integer input becomes mono
 * float, levels are measured, and rates are changed. The downmix overloads share one template and
 * differ in accumulator type and final scaling. Resampling averages whole groups for integer
 * reductions and interpolates linearly for other ratios.
 */
#include "audio/dsp/dsp.h"
#include "core/samples.h"

#include <cmath>

namespace audio::dsp {

namespace {

// `Sum` is 64 bits wide for the integer formats, so adding up to 65535 channels cannot overflow. A
// channel count of 0 is handled as mono.
template <class T, class Sum, class Finish>
void downmix(std::span<const T> in, std::uint16_t channels, std::vector<float>& out, Sum zero, Finish finish) {
  // Sized first and written by index, so that the mono loop vectorises.
  if (channels <= 1) {
    out.resize(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) out[i] = finish(static_cast<Sum>(in[i]), 1);
    return;
  }
  // Rounds up so that a partial last frame still gives a sample: 5 stereo values make (5 + 1) / 2
  // = 3, the last with its absent channel counted as zero.
  out.resize((in.size() + channels - 1) / channels);
  for (std::size_t i = 0, o = 0; i < in.size(); i += channels, ++o) {
    Sum acc = zero;
    for (std::size_t c = i; c < i + channels && c < in.size(); ++c) acc += static_cast<Sum>(in[c]);
    out[o] = finish(acc, channels);
  }
}

}  // namespace

void downmix_to_mono(std::span<const float> in, std::uint16_t channels, std::vector<float>& out) {
  downmix<float, float>(in, channels, out, 0.0f, [](float sum, std::uint16_t ch) { return sum / static_cast<float>(ch); });
}

void downmix_to_mono(std::span<const std::int16_t> in, std::uint16_t channels, std::vector<float>& out) {
  downmix<std::int16_t, std::int64_t>(in, channels, out, 0, [](std::int64_t sum, std::uint16_t ch) {
    return static_cast<float>(sum) / static_cast<float>(ch) / 32767.0f;
  });
}

void downmix_to_mono(std::span<const std::uint16_t> in, std::uint16_t channels, std::vector<float>& out) {
  downmix<std::uint16_t, std::uint64_t>(in, channels, out, 0, [](std::uint64_t sum, std::uint16_t ch) {
    // Unsigned samples centre on 32767.5, so 0 maps to -1 and 65535 to 1.
    return (static_cast<float>(sum) / static_cast<float>(ch) - 32767.5f) / 32767.5f;
  });
}

BufferStats buffer_stats(std::span<const float> in) {
  BufferStats st;
  st.rms = core::rms(in);
  for (float s : in) st.max = std::max(st.max, std::fabs(s));
  for (float s : in)
    if (std::fabs(s) > 1e-10f) ++st.non_zero;
  return st;
}

std::vector<float> resample_with_aa(std::span<const float> samples, std::uint32_t in_rate, std::uint32_t out_rate) {
  const std::size_t len = samples.size();
  if (len == 0 || in_rate == out_rate) return {samples.begin(), samples.end()};
  if (in_rate == 0 || out_rate == 0) return {};
  // Averaging each group damps high frequencies before the reduction. From 48000 to 16000, k is 3:
  // ten samples give three results and the tenth is dropped.
  if (in_rate > out_rate && in_rate % out_rate == 0) {
    const std::size_t k = in_rate / out_rate;
    std::vector<float> out(len / k);
    for (std::size_t i = 0; i < out.size(); ++i) {
      float acc = 0;
      for (std::size_t j = 0; j < k; ++j) acc += samples[i * k + j];
      out[i] = acc / static_cast<float>(k);
    }
    return out;
  }
  const float step = static_cast<float>(in_rate) / static_cast<float>(out_rate);
  const float n = std::floor(static_cast<float>(len) / step);
  std::vector<float> out(n > 0 ? static_cast<std::size_t>(n) : 0);
  float pos = 0;
  for (float& o : out) {
    const auto idx = static_cast<std::size_t>(std::floor(pos));
    const float a = idx < len ? samples[idx] : 0.0f;
    // Past the last sample its value is held. Doubling the rate of two samples reads positions 0,
    // 0.5, 1 and 1.5, and the last repeats the second sample.
    const float b = idx + 1 < len ? samples[idx + 1] : a;
    o = a + (pos - static_cast<float>(idx)) * (b - a);
    pos += step;
  }
  return out;
}

}  // namespace audio::dsp
