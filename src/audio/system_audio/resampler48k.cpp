#include "audio/system_audio/resampler48k.h"

#include <cmath>

namespace audio::system_audio {

Resampler48k::Resampler48k(std::uint32_t in_rate) {
  buf_.reserve(8192);
  reset(in_rate);
}

void Resampler48k::reset(std::uint32_t in_rate) {
  in_rate_ = in_rate;
  step_ = static_cast<float>(in_rate) / 48000.0f;
  pos_ = 0;
  last_ = 0;
  buf_.clear();
}

std::size_t Resampler48k::need() const { return static_cast<std::size_t>(std::ceil(step_ * 512.0f)) + 1; }

std::optional<std::array<float, 512>> Resampler48k::pop_block() {
  // A zero rate would consume nothing and never finish; such input is never resampled.
  if (in_rate_ == 0 || buf_.size() < need()) return std::nullopt;
  std::array<float, 512> out;
  if (step_ == 1.0f && pos_ == 0.0f) {
    // 48 kHz: every position falls on an input sample, so the interpolation's fraction is 0 and
    // the same formula runs without the position's bookkeeping (and vectorised).
    const float* __restrict in = buf_.data();
    float* __restrict o = out.data();
    for (std::size_t i = 0; i < out.size(); ++i) o[i] = in[i] + 0.0f * (in[i + 1] - in[i]);
    last_ = in[out.size() - 1];
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(out.size()));
    return out;
  }
  for (float& o : out) {
    const auto k = static_cast<std::size_t>(std::floor(pos_));
    const float a = k < buf_.size() ? buf_[k] : last_;
    const float b = k + 1 < buf_.size() ? buf_[k + 1] : a;
    o = a + (pos_ - static_cast<float>(k)) * (b - a);
    pos_ += step_;
  }
  const auto consumed = static_cast<std::size_t>(std::floor(pos_));
  if (consumed > 0) {
    const std::size_t n = std::min(consumed, buf_.size());
    last_ = buf_[n - 1];
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n));
    pos_ -= static_cast<float>(consumed);
  }
  return out;
}

}  // namespace audio::system_audio
