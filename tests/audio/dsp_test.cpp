// The sample arithmetic of the audio path, as tables of inputs and expected outputs.
#include "audio/dsp/dsp.h"
#include "audio/blocks/drops.h"
#include "audio/capture/consumer.h"
#include "audio/capture/consumer_dsp.h"
#include "audio/capture/tap_downmix.h"
#include "audio/mixer/mixer_core.h"
#include "audio/system_audio/resampler48k.h"
#include "audio/system_audio/ring.h"
#include "core/samples.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

using namespace audio;
using namespace std::chrono;

TEST(Downmix, ConvertsEachFormatToMono) {
  std::vector<float> out;
  audio::dsp::downmix_to_mono(std::vector<float>{0.5f, 0.3f, -0.2f, 0.2f}, 2, out);
  EXPECT_FLOAT_EQ(out[0], 0.4f);
  EXPECT_NEAR(out[1], 0.0f, 1e-7);
  ASSERT_EQ(out.size(), 2u);

  audio::dsp::downmix_to_mono(std::vector<std::int16_t>{32767, -32767}, 1, out);
  EXPECT_EQ(out, (std::vector<float>{1.0f, -1.0f}));
  audio::dsp::downmix_to_mono(std::vector<std::uint16_t>{0, 65535}, 1, out);
  EXPECT_EQ(out, (std::vector<float>{-1.0f, 1.0f}));
  // A reported channel count of 0 converts every sample by itself.
  audio::dsp::downmix_to_mono(std::vector<std::int16_t>{32767}, 0, out);
  EXPECT_EQ(out, (std::vector<float>{1.0f}));

  // Seven samples of three channels: the short last frame is still divided by 3.
  audio::dsp::downmix_to_mono(std::vector<float>{0.3f, 0.3f, 0.3f, 0.6f, 0.6f, 0.6f, 0.9f}, 3, out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_FLOAT_EQ(out[2], 0.3f);
  audio::dsp::downmix_to_mono(std::vector<std::int16_t>{32767, 32767, 32767, 0, 0, 0, 32767}, 3, out);
  EXPECT_FLOAT_EQ(out[2], 1.0f / 3.0f);
  // Integer sums do not overflow on full-scale stereo.
  audio::dsp::downmix_to_mono(std::vector<std::int16_t>{32767, 32767}, 2, out);
  EXPECT_FLOAT_EQ(out[0], 1.0f);
}

// One RMS for the whole audio chain and the service: an empty input has RMS 0, not NaN.
TEST(Downmix, BufferStatsOfEmptyBufferHaveRmsZero) {
  for (auto& [samples, want] : std::vector<std::pair<std::vector<float>, float>>{
           {{}, 0.0f}, {{0.5f}, 0.5f}, {{3.0f, -4.0f}, std::sqrt(12.5f)}, {std::vector<float>(960, -0.1f), 0.1f}}) {
    EXPECT_NEAR(core::rms(samples), want, 1e-5) << samples.size();
    EXPECT_NEAR(audio::dsp::buffer_stats(samples).rms, want, 1e-5) << samples.size();
  }
  EXPECT_EQ(core::mean_square({}), 0.0f);
  auto st = audio::dsp::buffer_stats({});
  EXPECT_EQ(st.rms, 0.0f);
  EXPECT_EQ(st.non_zero, 0u);
  st = audio::dsp::buffer_stats(std::vector<float>{0.0f, -0.5f, 1e-11f, 0.1f});
  EXPECT_FLOAT_EQ(st.max, 0.5f);
  EXPECT_EQ(st.non_zero, 2u);
}

TEST(ResampleWithAa, Table) {
  struct Case {
    std::vector<float> in;
    std::uint32_t from, to;
    std::vector<float> want;
  };
  const std::vector<Case> cases = {
      {{1, 3, 5, 7, 9}, 96000, 48000, {2, 6}},
      {{0, 1, 2, 3}, 24000, 48000, {0, 0.5f, 1, 1.5f, 2, 2.5f, 3, 3}},
      {{0.1f, 0.2f}, 48000, 48000, {0.1f, 0.2f}},
      {{}, 44100, 48000, {}},
      {{1, 2}, 48000, 16000, {}},  // shorter than k
      {{1, 2}, 0, 48000, {}},      // a zero rate resamples nothing
      {{1, 2}, 48000, 0, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(audio::dsp::resample_with_aa(c.in, c.from, c.to), c.want) << c.from << "->" << c.to;

  struct Len {
    std::size_t in;
    std::uint32_t from, to;
    std::size_t out;
  };
  for (auto l : {Len{960, 48000, 16000, 320}, Len{961, 48000, 16000, 320}, Len{962, 48000, 16000, 320},
                 Len{441, 44100, 48000, 480}, Len{512, 44100, 48000, 557}})
    EXPECT_EQ(audio::dsp::resample_with_aa(std::vector<float>(l.in, 0.5f), l.from, l.to).size(), l.out) << l.in;
}

TEST(TapDownmix, ChannelLayouts) {
  std::vector<float> out;
  const float st[] = {0.5f, 0.3f};
  capture::downmix_tap(st, 1, 2, out);
  EXPECT_FLOAT_EQ(out[0], (0.5f + 0.3f) * 0.70710677f);
  const float mono[] = {0.25f, -0.5f};
  capture::downmix_tap(mono, 2, 1, out);
  EXPECT_EQ(out, (std::vector<float>{0.25f, -0.5f}));
  const float quad[] = {0.3f, 0.6f, 0.9f, 1.0f};  // channel 3 left out
  capture::downmix_tap(quad, 1, 4, out);
  EXPECT_FLOAT_EQ(out[0], 0.6f);
  const float six[] = {1, 1, 1, 1, 1, 1};  // L R C LFE Ls Rs
  capture::downmix_tap(six, 1, 6, out);
  EXPECT_FLOAT_EQ(out[0], 0.23f + 0.23f + 0.325f + 0.2f + 0.2f);
  const float six_lfe[] = {0, 0, 0, 1, 0, 0};
  capture::downmix_tap(six_lfe, 1, 6, out);
  EXPECT_EQ(out[0], 0.0f);
  const float five[] = {0, 1, 0, 0, 0};  // Rs falls back to ch1
  capture::downmix_tap(five, 1, 5, out);
  EXPECT_FLOAT_EQ(out[0], 0.23f + 0.2f);
}

TEST(Resampler48k, PassesThrough48kDelayedByOneBlock) {
  system_audio::Resampler48k r(48000);
  EXPECT_EQ(r.need(), 513u);
  std::vector<float> a(512), b(512);
  for (int i = 0; i < 512; ++i) a[i] = i, b[i] = 512 + i;
  r.push(a);
  EXPECT_FALSE(r.pop_block());
  r.push(b);
  auto out = r.pop_block();
  ASSERT_TRUE(out);
  for (int i = 0; i < 512; ++i) ASSERT_EQ((*out)[i], a[i]);
  EXPECT_EQ(r.buffered(), 512u);
}

// At 48 kHz each output is a + 0 x (b - a) of its input and the next one, as at any rate: a
// negative zero comes out positive and a NaN or infinity beside a sample makes it NaN.
TEST(Resampler48k, At48kEachSampleIsTheInterpolationsOwn) {
  system_audio::Resampler48k r(48000);
  std::vector<float> in(1024);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = std::sin(0.1f * static_cast<float>(i));
  in[3] = -0.0f;
  in[10] = NAN;
  in[20] = INFINITY;
  in[511] = -0.0f;
  in[512] = NAN;
  r.push(in);
  auto out = r.pop_block();
  ASSERT_TRUE(out);
  for (std::size_t i = 0; i < out->size(); ++i) {
    const float want = in[i] + 0.0f * (in[i + 1] - in[i]);
    ASSERT_EQ(std::memcmp(&want, &(*out)[i], sizeof want), 0) << i;
  }
  EXPECT_EQ(std::signbit((*out)[3]), false);
  EXPECT_TRUE(std::isnan((*out)[9]) && std::isnan((*out)[19]));
  EXPECT_EQ(r.buffered(), 512u);
}

TEST(Resampler48k, RateChangeResetsAndNeeds472At44k) {
  system_audio::Resampler48k r(48000);
  r.push(std::vector<float>(300, 1.0f));
  r.reset(44100);
  EXPECT_EQ(r.buffered(), 0u);
  EXPECT_EQ(r.need(), 472u);
  r.push(std::vector<float>(471, 0.5f));
  EXPECT_FALSE(r.pop_block());
  r.push(std::vector<float>(1, 0.5f));
  auto out = r.pop_block();
  ASSERT_TRUE(out);
  EXPECT_FLOAT_EQ((*out)[0], 0.5f);
  // A zero rate never yields (it would consume nothing).
  system_audio::Resampler48k z(0);
  z.push(std::vector<float>(2000, 1.0f));
  EXPECT_FALSE(z.pop_block());
}

// The tap's sample ring keeps order across its wrap, takes only what fits and gives back all it holds.
TEST(SpscRing, BulkPushAndPopAcrossTheWrap) {
  system_audio::SpscRing<float> ring(5);
  std::vector<float> in = {1, 2, 3, 4, 5, 6, 7}, out;
  EXPECT_EQ(ring.push_some(in.data(), 3), 3u);
  ring.pop_all(out);
  EXPECT_EQ(out, (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(ring.push_some(in.data() + 3, 4), 4u);  // wraps past the end of its storage
  EXPECT_EQ(ring.push_some(in.data(), 7), 1u);      // full at 5
  EXPECT_EQ(ring.push_some(in.data(), 1), 0u);
  out.clear();
  ring.pop_all(out);
  EXPECT_EQ(out, (std::vector<float>{4, 5, 6, 7, 1}));
  EXPECT_TRUE(ring.empty());
  ring.pop_all(out);
  EXPECT_EQ(out.size(), 5u);
}

TEST(ConsumerDsp, LevelControlAndLimiter) {
  struct Case {
    float in, want;
  };
  for (auto c : {Case{0.05f, 0.1f / 1.05f * 0.5f}, Case{1.0f, 0.2f}, Case{0.001f, 0.01f / 1.01f}, Case{0.0f, 0.0f}}) {
    audio::capture::Block512 b;
    b.fill(c.in);
    audio::capture::level_and_limit(b);
    // 0.05 -> gain 2 -> 0.1 -> 0.05/1.05; 1.0 -> gain 0.5 -> 0.25/1.25; 0.001 -> gain 20 -> 0.01/1.01.
    EXPECT_NEAR(b[0], c.want, 1e-6) << c.in;
    EXPECT_EQ(b[0], b[511]);
  }
}

// The level and the limiter, four samples at a time, give each sample what the formula gives it
// alone, bit for bit: the clamps let a NaN through, and the gain comes from the whole block.
TEST(ConsumerDsp, LevelAndLimiterOfEachSampleAsItsFormula) {
  audio::capture::Block512 b;
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = 0.4f * std::sin(0.37f * static_cast<float>(i)) * (i % 7 == 0 ? 9.0f : 1.0f);
  b[5] = -0.0f;
  b[6] = 50.0f;
  b[7] = -50.0f;
  b[100] = NAN;
  const auto in = b;
  float sq = 0;
  for (float s : in) sq += s * s;
  // The block holds a NaN, so its mean square is NaN and its gain 1.
  const float ms = sq * (1.0f / 512.0f);
  const float gain = ms > 0 ? std::clamp(0.1f / std::sqrt(ms), 0.5f, 20.0f) : 1.0f;
  audio::capture::level_and_limit(b);
  for (std::size_t i = 0; i < b.size(); ++i) {
    const float x = std::clamp(in[i] * gain, -1.0f, 1.0f), h = 0.5f * x;
    const float want = std::clamp(h / (std::fabs(h) + 1.0f), -0.98f, 0.98f);
    ASSERT_EQ(std::memcmp(&want, &b[i], sizeof want), 0) << i;
  }
  EXPECT_TRUE(std::isnan(b[100]));
  // Without the NaN the gain is the block's own.
  auto c = in;
  c[100] = 0.0f;
  sq = 0;
  for (float s : c) sq += s * s;
  const float g2 = std::clamp(0.1f / std::sqrt(sq * (1.0f / 512.0f)), 0.5f, 20.0f);
  const auto c_in = c;
  audio::capture::level_and_limit(c);
  for (std::size_t i = 0; i < c.size(); ++i) {
    const float x = std::clamp(c_in[i] * g2, -1.0f, 1.0f), h = 0.5f * x;
    const float want = std::clamp(h / (std::fabs(h) + 1.0f), -0.98f, 0.98f);
    ASSERT_EQ(std::memcmp(&want, &c[i], sizeof want), 0) << i;
  }
}

TEST(ConsumerDsp, ChunksOf33BlocksAndGateEvery94th) {
  audio::capture::ChunkBuilder chunks;
  audio::capture::Block512 b;
  b.fill(0.1f);
  for (int i = 1; i <= 32; ++i) ASSERT_FALSE(chunks.append(b)) << i;
  auto c = chunks.append(b);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->size(), 16896u);
  EXPECT_FALSE(chunks.append(b));

  audio::capture::Gate g;
  int lines = 0;
  for (int i = 1; i <= 188; ++i) {
    std::optional<std::string> line;
    EXPECT_TRUE(g.decide(b, &line));
    if (line) {
      ++lines;
      EXPECT_TRUE(i == 94 || i == 188) << i;
      EXPECT_EQ(*line, "[SPEAKER] Raw audio stats: RMS=0.100000 max=0.100000 non_zero=512");
    }
  }
  EXPECT_EQ(lines, 2);
}

// The tap's callbacks come in pieces of any size: the chunks are those of the whole stream at
// once, and at the stop every sample taken reaches the mixer, the last block padded with silence.
TEST(ConsumerDsp, SpeakerChunksDoNotDependOnTheCallbacksPiecesAndKeepTheTail) {
  std::vector<float> audio(48000 + 300);
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = 0.2f * std::sin(static_cast<float>(i) * 0.05f);
  auto run = [&](const std::vector<std::size_t>& pieces) {
    auto [tx, rx] = runtime::channel<std::vector<float>>(64);
    audio::capture::SpeakerChunks chunks(std::move(tx));
    std::size_t at = 0;
    for (std::size_t k = 0; at < audio.size(); ++k) {
      const std::size_t n = std::min(pieces[k % pieces.size()], audio.size() - at);
      chunks.take(std::span(audio).subspan(at, n), 48000);
      at += n;
    }
    std::vector<std::vector<float>> sent;
    for (std::vector<float> c; rx.try_recv(c) == runtime::RecvStatus::Item;) sent.push_back(c);
    chunks.finish(steady_clock::now() + milliseconds(100));
    std::vector<float> all;
    for (std::vector<float> c; rx.try_recv(c) == runtime::RecvStatus::Item;) all.insert(all.end(), c.begin(), c.end());
    return std::pair{sent, all};
  };
  const auto [whole, whole_tail] = run({audio.size()});
  ASSERT_EQ(whole.size(), 2u);  // two chunks of 33 blocks before the stop
  EXPECT_EQ(whole_tail.size(), (audio.size() + 511) / 512 * 512 - 2 * 16896);
  for (const auto& pieces : {std::vector<std::size_t>{4800}, {1, 37, 1000, 511, 513}, {2000, 16}}) {
    const auto [sent, tail] = run(pieces);
    EXPECT_EQ(sent, whole) << pieces.size();
    EXPECT_EQ(tail, whole_tail) << pieces.size();
  }
  // Samples of no rate cannot be resampled: none are taken.
  auto [tx, rx] = runtime::channel<std::vector<float>>(4);
  audio::capture::SpeakerChunks none(std::move(tx));
  EXPECT_EQ(none.take(audio, 0), 0u);
  none.finish(steady_clock::now());
  EXPECT_EQ(rx.size(), 0u);
}

class MixerTick : public ::testing::Test {
 protected:
  audio::mixer::MixerCore::Clock::time_point t0 = audio::mixer::MixerCore::Clock::now();
};

TEST_F(MixerTick, GainMixAndLimit) {
  audio::mixer::MixerCore m(t0, t0);
  m.push_mic(std::vector<float>(960, 0.25f), t0);
  m.push_speaker(std::vector<float>(960, 0.2f), t0);
  auto o = m.tick({}, t0 + milliseconds(100));
  ASSERT_TRUE(o.send);
  // 0.75 + 0.6 would pass full scale: the limiter holds it at its ceiling.
  EXPECT_FLOAT_EQ(o.mix[0], audio::mixer::kLimiterCeiling);
  EXPECT_FLOAT_EQ(o.mix[959], audio::mixer::kLimiterCeiling);
  EXPECT_FLOAT_EQ(o.mic[0], 0.75f);
  EXPECT_FLOAT_EQ(o.speaker[0], 0.6f);
  ASSERT_TRUE(o.levels);
  EXPECT_FLOAT_EQ(o.levels->mic, 0.75f);
  EXPECT_NEAR(o.levels->elapsed_sec, 0.1f, 1e-6);

  // A new mixer: after a limited block the gain recovers over about a tenth of a second.
  m = audio::mixer::MixerCore(t0, t0);
  m.push_mic(std::vector<float>(960, 0.1f), t0);
  o = m.tick({}, t0 + milliseconds(220));
  EXPECT_FLOAT_EQ(o.mix[5], 0.3f);
  EXPECT_EQ(o.speaker[5], 0.0f);
  EXPECT_NEAR(o.levels->mic, 0.3f, 1e-5);
  EXPECT_EQ(o.levels->speaker, 0.0f);
  // NaN passes the limiter unchanged.
  m.push_mic(std::vector<float>(1, NAN), t0);
  EXPECT_TRUE(std::isnan(m.tick({}, t0).mix[0]));
}

// Both sources loud (peaks 0.8 and 0.33, the system audio as its level control leaves it) between
// quiet stretches: the mix never reaches full scale, its peaks come to the limiter's ceiling, the
// gain starts coming down before a peak that the next block brings, and where the sum stays below
// full scale (before the loud part, and once the gain has recovered after it) the mix is the plain
// sum of the gained inputs.
TEST_F(MixerTick, LimiterKeepsALoudMixBelowFullScaleAndLeavesAQuietOneAlone) {
  constexpr std::size_t quiet1 = 24000, loud = 48000, quiet2 = 48000, n = quiet1 + loud + quiet2;
  std::vector<float> mic(n), spk(n);
  for (std::size_t i = 0; i < n; ++i) {
    const bool is_loud = i >= quiet1 && i < quiet1 + loud;
    const double t = static_cast<double>(i) / 48000.0;
    mic[i] = static_cast<float>((is_loud ? 0.8 : 0.1) * std::sin(2 * M_PI * 220 * t));
    spk[i] = static_cast<float>((is_loud ? 0.33 : 0.1) * std::sin(2 * M_PI * 330 * t + 1.0));
  }
  audio::mixer::MixerCore m(t0, t0);
  m.push_mic(mic, t0);
  m.push_speaker(spk, t0);
  std::vector<float> mix;
  for (std::size_t b = 0; b < n / 960; ++b) {
    auto o = m.tick({}, t0);
    mix.insert(mix.end(), o.mix.begin(), o.mix.end());
  }
  ASSERT_EQ(mix.size(), n);
  auto plain = [&](std::size_t i) { return mic[i] * audio::mixer::kMixGain + spk[i] * audio::mixer::kMixGain; };
  std::size_t clipped = 0, would_clip = 0;
  float loud_peak = 0;
  for (std::size_t i = 0; i < n; ++i) {
    clipped += std::fabs(mix[i]) >= 1.0f;
    would_clip += std::fabs(plain(i)) >= 1.0f;
    if (i >= quiet1 && i < quiet1 + loud) loud_peak = std::max(loud_peak, std::fabs(mix[i]));
  }
  EXPECT_GT(would_clip, 10000u);
  EXPECT_EQ(clipped, 0u);
  EXPECT_NEAR(loud_peak, audio::mixer::kLimiterCeiling, 0.005);
  for (std::size_t i = 0; i < quiet1 - audio::mixer::kLimiterAttack; ++i) ASSERT_EQ(mix[i], plain(i)) << i;
  for (std::size_t i = n - 19200; i < n; ++i) ASSERT_EQ(mix[i], plain(i)) << i;
  // The gain had begun to fall before the loud part's first peak.
  EXPECT_LT(std::fabs(mix[quiet1 - 1]), std::fabs(plain(quiet1 - 1)) * 0.999f);
}

TEST_F(MixerTick, ShortAndLongBuffers) {
  audio::mixer::MixerCore m(t0, t0);
  m.push_mic(std::vector<float>(500, 0.1f), t0);
  auto o = m.tick({}, t0);
  EXPECT_EQ(o.mic_have, 500u);
  EXPECT_FLOAT_EQ(o.mic[499], 0.3f);
  EXPECT_EQ(o.mic[500], 0.0f);
  EXPECT_EQ(m.mic_buffered(), 0u);
  m.push_mic(std::vector<float>(2000, 0.1f), t0);
  o = m.tick({}, t0);
  EXPECT_EQ(o.mic_have, 960u);
  EXPECT_EQ(m.mic_buffered(), 1040u);
}

TEST_F(MixerTick, PauseAndMute) {
  audio::mixer::MixerCore m(t0, t0);
  m.push_mic(std::vector<float>(960, 0.1f), t0);
  m.push_speaker(std::vector<float>(960, 0.1f), t0);
  auto o = m.tick({.paused = true}, t0 + milliseconds(150));
  EXPECT_FALSE(o.send);
  EXPECT_TRUE(o.mix.empty());
  EXPECT_EQ(m.mic_buffered(), 0u);  // input is consumed and discarded
  ASSERT_TRUE(o.levels);
  EXPECT_EQ(o.levels->mic, 0.0f);
  EXPECT_NEAR(o.levels->elapsed_sec, 0.15f, 1e-6);

  m.push_mic(std::vector<float>(960, 0.1f), t0);
  m.push_speaker(std::vector<float>(960, 0.1f), t0);
  o = m.tick({.mic_muted = true}, t0);
  EXPECT_EQ(o.mic[0], 0.0f);
  EXPECT_FLOAT_EQ(o.mix[0], 0.3f);
  m.push_speaker(std::vector<float>(960, 0.1f), t0);
  o = m.tick({.speaker_muted = true}, t0);
  EXPECT_EQ(o.speaker[0], 0.0f);
}

TEST_F(MixerTick, SilenceWatchEvery3sAndLevelsPeriod) {
  audio::mixer::MixerCore m(t0, t0);
  std::vector<int> inactive_at;
  int levels = 0;
  for (int ms = 20; ms <= 7000; ms += 20) {
    auto o = m.tick({}, t0 + milliseconds(ms));
    if (o.system_audio_inactive) inactive_at.push_back(ms);
    levels += o.levels.has_value();
  }
  EXPECT_EQ(inactive_at, (std::vector<int>{3020, 6040}));
  EXPECT_EQ(levels, 70);
  // Speaker activity (after gain above 1e-4 RMS) resets the wait.
  audio::mixer::MixerCore a(t0, t0);
  a.push_speaker(std::vector<float>(960, 0.001f), t0);
  EXPECT_FALSE(a.tick({}, t0 + milliseconds(2900)).system_audio_inactive);
  EXPECT_FALSE(a.tick({}, t0 + milliseconds(3100)).system_audio_inactive);
  EXPECT_TRUE(a.tick({}, t0 + milliseconds(6000)).system_audio_inactive);
}

TEST_F(MixerTick, StarvationAndDropReport) {
  audio::mixer::MixerCore m(t0, t0);
  EXPECT_FALSE(m.starved(t0 + seconds(2)));
  EXPECT_TRUE(m.starved(t0 + milliseconds(2001)));
  m.push_speaker(std::vector<float>(10), t0 + seconds(2));
  EXPECT_FALSE(m.starved(t0 + milliseconds(2500)));

  EXPECT_FALSE(m.tick({}, t0 + milliseconds(4999)).drop_report_due);
  EXPECT_TRUE(m.tick({}, t0 + seconds(5)).drop_report_due);
  EXPECT_FALSE(m.tick({}, t0 + seconds(9)).drop_report_due);

  EXPECT_FALSE(audio::blocks::take_drop_report());
  audio::blocks::DROPPED_MIC = 3;
  audio::blocks::DROPPED_PROCESS_SPEAKER = 1;
  EXPECT_EQ(audio::blocks::take_drop_report(),
            "[AUDIO] Dropped frames in last 5s: mic=3 spk=0 save=0 proc_mic=0 proc_spk=1");
  EXPECT_EQ(audio::blocks::DROPPED_MIC.load(), 0u);
  EXPECT_FALSE(audio::blocks::take_drop_report());
}

// Wakes every 100 ms, each bringing one 100 ms block per input (the speaker's in 400 ms bursts
// where asked) plus the extra samples a row names, and mixing the five ticks fallen since. After a
// stall's drop, what is left of the stall is dropped too, whenever it comes within the catch-up;
// a lag without a stall before it, or long after one, stays, and so does audio that comes on time
// in bursts.
TEST_F(MixerTick, TheRestOfAStallIsDroppedAndOtherLateAudioKept) {
  struct Extra {
    int wake;
    std::size_t mic, speaker;
  };
  struct Row {
    const char* what;
    std::vector<Extra> extra;
    bool speaker_bursts;
    std::size_t max_mic_left, max_speaker_left;  // after the last wake
    std::size_t min_mic_left, min_speaker_left;
  };
  constexpr std::size_t s = 48000;
  const std::vector<Row> rows = {
      {"the stall's rest after its drop", {{10, s * 16 / 10, 0}, {11, s * 6 / 10, 0}}, false,
       mixer::kMixerStallLag, mixer::kMixerStallLag, 0, 0},
      {"the other source's rest, over a second later", {{10, s * 16 / 10, 0}, {22, 0, s * 8 / 10}}, false,
       mixer::kMixerStallLag, mixer::kMixerStallLag, 0, 0},
      {"a lag without a stall", {{10, s * 6 / 10, 0}}, false, s, s, s * 6 / 10, 0},
      {"a lag long after a stall", {{10, s * 16 / 10, 0}, {50, s * 6 / 10, 0}}, false, s, s, s * 6 / 10, 0},
      {"bursts on time during the catch-up", {{10, s * 16 / 10, 0}}, true, mixer::kMixerStallLag, s, 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    mixer::MixerCore m(t0, t0);
    auto next_tick = t0;
    std::size_t speaker_dropped_on_time = 0;
    for (int w = 1; w <= 60; ++w) {
      const auto now = t0 + milliseconds(100 * w);
      std::size_t mic = 4800, spk = row.speaker_bursts ? (w % 4 == 0 ? 4 * 4800 : 0) : 4800;
      for (const auto& e : row.extra)
        if (e.wake == w) mic += e.mic, spk += e.speaker;
      m.push_mic(std::vector<float>(mic, 0.1f), now);
      if (spk > 0) m.push_speaker(std::vector<float>(spk, 0.1f), now);
      for (; next_tick + milliseconds(20) <= now; next_tick += milliseconds(20)) m.tick({}, next_tick);
      const auto dropped = m.drop_backlog(now);
      if (row.speaker_bursts) speaker_dropped_on_time += dropped.speaker;
    }
    EXPECT_LE(m.mic_buffered(), row.max_mic_left);
    EXPECT_LE(m.speaker_buffered(), row.max_speaker_left);
    EXPECT_GE(m.mic_buffered(), row.min_mic_left);
    EXPECT_GE(m.speaker_buffered(), row.min_speaker_left);
    EXPECT_EQ(speaker_dropped_on_time, 0u);
  }
}
