// CPU time of one second of audio through each stage of the recording path, against a memcpy of
// the same data as the floor. Run by hand: ./build/bench/audio_bench
#include "audio/capture/consumer_dsp.h"
#include "audio/dsp/dsp.h"
#include "audio/mixer/mixer_core.h"
#include "audio/system_audio/resampler48k.h"
#include "audio/wav/wav_writer.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>

using namespace audio;
using Clock = std::chrono::steady_clock;

namespace {

// Times four stages of audio processing, each fed one second of synthetic sound, and prints each
// cost beside a plain memory copy. Every stage is a closure that time_per_second repeats,
// returning the mean elapsed seconds per run. The stages don't feed one another: each works from
// the shared sine buffer or a constant block, and the whole-chain figure is the sum of their
// separate means.
double time_per_second(const std::function<void()>& one_second, int reps = 50) {
  const auto t0 = Clock::now();
  for (int i = 0; i < reps; ++i) one_second();
  return std::chrono::duration<double>(Clock::now() - t0).count() / reps;
}

}  // namespace

int main() {
  std::vector<float> mic44(44100 * 2);
  for (std::size_t i = 0; i < mic44.size(); ++i) mic44[i] = 0.3f * std::sin(i * 0.01f);
  std::vector<float> sink(mic44.size());
  // Writes to a volatile can't be optimised away, so the stages store a sample here to keep their
  // results in use.
  volatile float keep = 0;

  const double floor = time_per_second([&] { std::memcpy(sink.data(), mic44.data(), mic44.size() * 4); keep = sink[7]; });

  std::vector<float> mono;
  auto mic_stage = [&] {  // stereo 44.1 kHz callbacks of 441 frames, downmix and resample
    // 88200 samples in steps of 882 make exactly 100 callbacks, so the last span ends at the
    // buffer's end.
    for (std::size_t off = 0; off < mic44.size(); off += 882) {
      audio::dsp::downmix_to_mono(std::span<const float>(mic44.data() + off, 882), 2, mono);
      auto out = audio::dsp::resample_with_aa(mono, 44100, 48000);
      keep = out[0];
    }
  };
  auto consumer_stage = [&] {  // 44.1 kHz tap blocks of 512 into 48 kHz chunks
    system_audio::Resampler48k r(44100);
    audio::capture::ChunkBuilder chunks;
    audio::capture::Gate gate;
    // Reads the first 44100 floats as mono: 86 whole blocks cover 44032 samples and the last 68
    // are left out.
    for (std::size_t off = 0; off + 512 <= 44100; off += 512) {
      r.push(std::span<const float>(mic44.data() + off, 512));
      // One push may complete no block or several, so this drains until pop_block comes back
      // empty.
      while (auto b = r.pop_block()) {
        audio::capture::level_and_limit(*b);
        gate.decide(*b);
        if (auto c = chunks.append(*b)) keep = (*c)[0];
      }
    }
  };
  // 960 samples are 20 ms at 48 kHz, so 50 blocks make one second.
  std::vector<float> block(960, 0.2f);
  auto mixer_stage = [&] {
    const auto t0 = Clock::now();
    audio::mixer::MixerCore m(t0, t0);
    for (int i = 0; i < 50; ++i) {
      m.push_mic(block, t0);
      m.push_speaker(block, t0);
      // The tick times are computed, from t0 to t0 + 980 ms, so no run waits for real time to
      // pass.
      auto o = m.tick({}, t0 + std::chrono::milliseconds(20 * i));
      keep = o.mix[0];
    }
  };
  const auto dir = std::filesystem::temp_directory_path();
  auto wav_stage = [&] {
    audio::wav::WavWriter f((dir / "bench_f32.wav"), {1, 48000, 32, true}),
        p((dir / "bench_i16.wav"), {1, 48000, 16, false});
    for (int b = 1; b <= 50; ++b) {
      for (float x : block) {
        const float c = audio::wav::clamp_sample(x);
        f.write_f32(c);
        p.write_i16(audio::wav::pcm16_sample(c));
      }
      // With b from 1 to 50 this flushes once, at block 32.
      if (b % 32 == 0) f.flush(), p.flush();
    }
    f.close();
    p.close();
  };
  const double mic = time_per_second(mic_stage), cons = time_per_second(consumer_stage),
               mix = time_per_second(mixer_stage), wav = time_per_second(wav_stage, 20);
  const double chain = mic + cons + mix + wav;
  std::printf("memcpy floor      %9.1f us per audio second\n", floor * 1e6);
  std::printf("mic conversion    %9.1f us  (%6.1fx floor)\n", mic * 1e6, mic / floor);
  std::printf("consumer          %9.1f us  (%6.1fx floor)\n", cons * 1e6, cons / floor);
  std::printf("mixer tick        %9.1f us  (%6.1fx floor)\n", mix * 1e6, mix / floor);
  std::printf("WAV write         %9.1f us  (%6.1fx floor)\n", wav * 1e6, wav / floor);
  // Seconds of work per second of audio are a share of one core: 0.002 s prints as 0.200%.
  std::printf("whole chain       %9.1f us  = %.3f%% of one core in real time\n", chain * 1e6, chain * 100);
  std::filesystem::remove(dir / "bench_f32.wav");
  std::filesystem::remove(dir / "bench_i16.wav");
  return 0;
}
