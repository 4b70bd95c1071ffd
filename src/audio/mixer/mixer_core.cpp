#include "audio/mixer/mixer_core.h"

#include "core/samples.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The allowed gain at a sample is the mean, over the kLimiterAttack positions up to it, of the lowest
// gain that any sample within kLimiterAttack from each of them needs. Before a lone peak it falls
// in a straight line to exactly the gain that brings the peak to the ceiling; where peaks crowd it
// holds the lowest of them. Its cost per sample does not grow with the samples that reach full
// scale.
// The gain is 1 less its depth, which after a peak falls back by the release factor a sample;
// once below 1e-4 the gain is unity again, and the mix its plain sum.
namespace {
const float kLimiterRelease = std::exp(-1.0f / (kLimiterReleaseSec * 48000.0f));

// The depth after one more sample that allows `allowed`. The loops below keep the depth in a
// local while they run: the block's samples could alias the member.
inline float recovered_depth(float depth, float allowed) {
  float d = depth * kLimiterRelease;
  if (d < 1e-4f) d = 0.0f;
  return std::max(d, 1.0f - allowed);
}

// What a sample needs on its own: the gain that brings it to the ceiling, 1 below full scale (a
// NaN never reaches it).
inline float sample_need(float x) {
  const float a = std::fabs(x);
  return a >= 1.0f ? kLimiterCeiling / a : 1.0f;
}

// Whether any of `v` reaches full scale.
bool reaches_full_scale(std::span<const float> v) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128 sign = _mm_set1_ps(-0.0f), one = _mm_set1_ps(1.0f);
  __m128 hit = _mm_setzero_ps();
  for (; i + 4 <= v.size(); i += 4) hit = _mm_or_ps(hit, _mm_cmpge_ps(_mm_andnot_ps(sign, _mm_loadu_ps(&v[i])), one));
  if (_mm_movemask_ps(hit) != 0) return true;
#endif
  for (; i < v.size(); ++i)
    if (std::fabs(v[i]) >= 1.0f) return true;
  return false;
}

// The need of each of `v` into `out`; true when any is below 1. Four at a time, the division
// is that of the samples at full scale, the others' lanes are set to 1.
bool fill_need(std::span<const float> v, float* out) {
  std::size_t i = 0;
  bool any = false;
#if defined(__SSE2__)
  const __m128 sign = _mm_set1_ps(-0.0f), one = _mm_set1_ps(1.0f), ceiling = _mm_set1_ps(kLimiterCeiling);
  __m128 below = _mm_setzero_ps();
  for (; i + 4 <= v.size(); i += 4) {
    const __m128 a = _mm_andnot_ps(sign, _mm_loadu_ps(&v[i]));
    const __m128 full = _mm_cmpge_ps(a, one);
    const __m128 r = _mm_or_ps(_mm_and_ps(full, _mm_div_ps(ceiling, a)), _mm_andnot_ps(full, one));
    _mm_storeu_ps(out + i, r);
    below = _mm_or_ps(below, _mm_cmplt_ps(r, one));
  }
  any = _mm_movemask_ps(below) != 0;
#endif
  for (; i < v.size(); ++i) any |= (out[i] = sample_need(v[i])) < 1.0f;
  return any;
}
}  // namespace

void MixLimiter::recover_only(std::span<float> block) {
  float depth = depth_;
  for (std::size_t i = 0; i < block.size() && depth > 0.0f; ++i) {
    depth = recovered_depth(depth, 1.0f);
    block[i] *= 1.0f - depth;
  }
  depth_ = depth;
}

void MixLimiter::apply(std::span<float> block, std::span<const float> ahead) {
  constexpr std::size_t w = kLimiterAttack;
  const std::size_t n = block.size();
  const std::size_t back = tail_.size();  // w - 1
  const std::size_t look = std::min(ahead.size(), w);
  const std::size_t len = back + n + look;
  // The usual block, with nothing at full scale in it, its look-ahead or the last block's end,
  // needs none of the arrays below: its tail stays at 1, and only a gain still recovering moves.
  if (tail_clear_ && !reaches_full_scale(block) && !reaches_full_scale(ahead.first(look))) {
    recover_only(block);
    return;
  }
  // What each sample needs on its own, over the last block's end, this block and the look-ahead.
  need_.resize(len);
  bool any = false;
  for (std::size_t i = 0; i < back; ++i) any |= (need_[i] = tail_[i]) < 1.0f;
  any |= fill_need(block, need_.data() + back);
  any |= fill_need(ahead.first(look), need_.data() + back + n);
  std::copy(need_.begin() + static_cast<std::ptrdiff_t>(n), need_.begin() + static_cast<std::ptrdiff_t>(back + n),
            tail_.begin());
  tail_clear_ = std::all_of(tail_.begin(), tail_.end(), [](float x) { return x >= 1.0f; });
  if (!any && depth_ == 0.0f) return;

  if (!any) {
    recover_only(block);
    return;
  }

  // The hold at p, the lowest need over need_[p .. p + w - 1] (past the end nothing more is needed),
  // is the lower of the lowest over the rest of p's stretch of w positions and the lowest over the
  // start of the next stretch.
  const std::size_t padded = (len + w - 1) / w * w + w;
  need_.resize(padded, 1.0f);
  from_end_.resize(padded);
  from_start_.resize(padded);
  // The running values stay in locals: stored and read back through the arrays, each step would
  // wait for the one before it to reach memory.
  for (std::size_t s = 0; s < padded; s += w) {
    float low = need_[s];
    from_start_[s] = low;
    for (std::size_t p = s + 1; p < s + w; ++p) from_start_[p] = low = std::min(low, need_[p]);
    low = need_[s + w - 1];
    from_end_[s + w - 1] = low;
    for (std::size_t p = s + w - 1; p-- > s;) from_end_[p] = low = std::min(low, need_[p]);
  }
  // The running sums of the hold up to the block's end give its mean over the w positions up to
  // each sample.
  sums_.resize(back + n + 1);
  double sum = 0;
  sums_[0] = sum;
  for (std::size_t p = 0; p < back + n; ++p)
    sums_[p + 1] = sum = sum + static_cast<double>(std::min(from_end_[p], from_start_[p + w - 1]));
  float depth = depth_;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t p = back + i;
    const auto mean = static_cast<float>((sums_[p + 1] - sums_[p + 1 - w]) / static_cast<double>(w));
    depth = recovered_depth(depth, std::min(1.0f, mean));
    // A peak's own need bounds its gain exactly, whatever the rounding of the mean.
    block[i] *= std::min(1.0f - depth, need_[p]);
  }
  depth_ = depth;
}

std::size_t MixerCore::StallLag::drop(SampleFifo& in, Clock::time_point now) {
  if (in.size() <= kMixerStallLag) {
    over_since.reset();
    return 0;
  }
  if (!over_since) {
    over_since = now;
    least = in.size();
    return 0;
  }
  least = std::min(least, in.size());
  if (now - *over_since < kMixerStallLagSpan) return 0;
  // What it held all along is late; what came on top of it within the span may be on time.
  const std::size_t n = least - kMixerBacklogKeep;
  in.keep_newest(in.size() - n);
  over_since.reset();
  return n;
}

Backlog MixerCore::drop_backlog(Clock::time_point now) {
  Backlog b;
  if (mic_.size() > kMixerMaxBacklog) b.mic = mic_.keep_newest(kMixerBacklogKeep);
  if (spk_.size() > kMixerMaxBacklog) b.speaker = spk_.keep_newest(kMixerBacklogKeep);
  if (b.mic > 0 || b.speaker > 0) {
    // A stall of the sound server holds up both sources.
    catch_up_until_ = now + kMixerStallCatchUp;
    mic_lag_ = spk_lag_ = {};
  } else if (catch_up_until_ && now < *catch_up_until_) {
    b.mic = mic_lag_.drop(mic_, now);
    b.speaker = spk_lag_.drop(spk_, now);
  } else {
    catch_up_until_.reset();
  }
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
    auto& ahead = ahead_;
    ahead.assign(std::max(m_next.size(), s_next.size()), 0.0f);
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
