#include "audio/mixer/mixer_core.h"

#include "core/samples.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace audio::mixer {

std::size_t SampleFifo::take(float* out, std::size_t n) {
  n = std::min(n, size());
  std::memcpy(out, buf_.data() + head_, n * sizeof(float));
  advance(n);
  return n;
}

void SampleFifo::advance(std::size_t n) {
  head_ += n;
  // Compact once the consumed front outweighs what is left, keeping the copy cost per sample low.
  if (head_ > 4096 && head_ * 2 > buf_.size()) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
}

std::size_t SampleFifo::keep_newest(std::size_t keep) {
  const std::size_t n = size() > keep ? size() - keep : 0;
  advance(n);
  return n;
}

void MixLimiter::apply(std::span<float> block, std::span<const float> ahead) {
  const std::size_t n = block.size();
  const std::size_t span_n = n + std::min(ahead.size(), kLimiterAttack);
  auto at = [&](std::size_t i) { return i < n ? block[i] : ahead[i - n]; };
  // The samples that would reach full scale (a NaN never does).
  peaks_.clear();
  for (std::size_t i = 0; i < span_n; ++i)
    if (std::fabs(at(i)) >= 1.0f) peaks_.push_back(i);
  if (peaks_.empty() && gain_ == 1.0f) return;
  // The look-ahead: before each peak the allowed gain falls linearly to what brings it to the ceiling.
  att_.assign(n, 1.0f);
  for (const std::size_t j : peaks_) {
    const float need = kLimiterCeiling / std::fabs(at(j));
    const std::size_t from = j >= kLimiterAttack ? j - kLimiterAttack : 0;
    for (std::size_t i = from; i <= j && i < n; ++i) {
      const float ramp = need + (1.0f - need) * static_cast<float>(j - i) / static_cast<float>(kLimiterAttack);
      att_[i] = std::min(att_[i], ramp);
    }
  }
  static const float release = std::exp(-1.0f / (kLimiterReleaseSec * 48000.0f));
  for (std::size_t i = 0; i < n; ++i) {
    float g = 1.0f - (1.0f - gain_) * release;
    // Once it is within 1e-4 of unity the gain is unity again, and the mix its plain sum.
    if (1.0f - g < 1e-4f) g = 1.0f;
    gain_ = std::min(g, att_[i]);
    block[i] *= gain_;
  }
}

Backlog MixerCore::drop_backlog() {
  Backlog b;
  if (mic_.size() > kMixerMaxBacklog) b.mic = mic_.keep_newest(kMixerBacklogKeep);
  if (spk_.size() > kMixerMaxBacklog) b.speaker = spk_.keep_newest(kMixerBacklogKeep);
  return b;
}

MixerCore::MixerCore(Clock::time_point start, Clock::time_point now)
    : start_(start), last_data_(now), last_activity_(now), last_levels_(now), last_report_(now) {}

void MixerCore::push_mic(const std::vector<float>& b, Clock::time_point now) {
  last_data_ = now;
  ++mic_blocks_;
  mic_.append(b);
}

void MixerCore::push_speaker(const std::vector<float>& b, Clock::time_point now) {
  last_data_ = now;
  spk_.append(b);
}

TickOutput MixerCore::tick(const TickFlags& f, Clock::time_point now) {
  using namespace std::chrono;
  TickOutput out;
  std::vector<float> mic(kMixBlock, 0.0f), spk(kMixBlock, 0.0f);
  out.mic_have = mic_.take(mic.data(), kMixBlock);
  out.spk_have = spk_.take(spk.data(), kMixBlock);
  for (float& s : mic) s *= kMixGain;
  for (float& s : spk) s *= kMixGain;
  if (f.mic_muted) std::fill(mic.begin(), mic.end(), 0.0f);
  if (f.speaker_muted) std::fill(spk.begin(), spk.end(), 0.0f);

  if (!f.paused) {
    out.send = true;
    out.mix.resize(kMixBlock);
    for (std::size_t i = 0; i < kMixBlock; ++i) out.mix[i] = mic[i] + spk[i];
    // What the inputs already hold beyond this block, mixed the same way, is the limiter's look-ahead.
    const auto m_next = mic_.peek(kLimiterAttack), s_next = spk_.peek(kLimiterAttack);
    std::vector<float> ahead(std::max(m_next.size(), s_next.size()), 0.0f);
    if (!f.mic_muted)
      for (std::size_t i = 0; i < m_next.size(); ++i) ahead[i] += m_next[i] * kMixGain;
    if (!f.speaker_muted)
      for (std::size_t i = 0; i < s_next.size(); ++i) ahead[i] += s_next[i] * kMixGain;
    limiter_.apply(out.mix, ahead);
  }

  const float spk_rms = core::rms(spk);
  if (spk_rms <= 0.0001f) {
    if (now - last_activity_ > seconds(3)) {
      out.system_audio_inactive = true;
      last_activity_ = now;
    }
  } else {
    last_activity_ = now;
  }

  if (now - last_levels_ >= kLevelsPeriod) {
    Levels lv;
    if (!f.paused) {
      lv.mic = core::rms(mic);
      lv.speaker = spk_rms;
    }
    const auto e = now - start_;
    const auto secs = duration_cast<seconds>(e);
    lv.elapsed_sec = static_cast<float>(duration_cast<nanoseconds>(e - secs).count()) / 1e9f +
                     static_cast<float>(secs.count());
    out.levels = lv;
    last_levels_ = now;
  }

  if (duration_cast<seconds>(now - last_report_).count() > 4) {
    out.drop_report_due = true;
    last_report_ = now;
  }

  if (out.send) {
    out.mic = std::move(mic);
    out.speaker = std::move(spk);
  }
  return out;
}

}  // namespace audio::mixer
