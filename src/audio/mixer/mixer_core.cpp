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
    for (std::size_t i = 0; i < kMixBlock; ++i) {
      float m = mic[i] + spk[i];
      if (m < -1.0f) m = -1.0f;
      if (m > 1.0f) m = 1.0f;
      out.mix[i] = m;
    }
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
