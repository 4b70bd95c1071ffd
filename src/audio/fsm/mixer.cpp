#include "audio/fsm/mixer.h"

#include "audio/fsm/counters.h"
#include "audio/fsm/mixer_core.h"
#include "audio/fsm/wav_writer.h"
#include "core/log.h"
#include "core/paths.h"

#include <charconv>
#include <cmath>

namespace audio::fsm {

namespace {

const auto& log() { return core::module_logger<"audio::fsm">(); }

// A 32-bit value as the JSON number of its shortest form (0.3f is written 0.3, not as the widened
// double 0.30000001192092896): the double nearest that text prints back as the same digits.
core::json num(float v) {
  if (!std::isfinite(v)) return core::json(nullptr);
  char buf[32];
  const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  double d = 0;
  std::from_chars(buf, end, d);
  return core::json(d);
}

}  // namespace

void offer_or_count(BlockSender& to, Block b, std::atomic<std::uint64_t>& dropped, const char* what) {
  if (to.try_send(std::move(b)) == runtime::SendResult::Sent) return;
  const auto n = dropped.fetch_add(1);
  if (n % 100 == 0) log()->warn("[MIX] {} queue full, dropped {} frames", what, n);
}

runtime::Awaitable<void> mix_and_process_audio(MixerInputs io, core::AppHandle app, runtime::TimePoint start,
                                               runtime::Duration tick) {
  using namespace std::chrono;
  log()->info("[MIX] Mixer loop started, waiting for audio data...");
  runtime::Interval timer(co_await asio::this_coro::executor, tick);
  MixerCore core(start, steady_clock::now());
  bool starvation_noted = false;
  for (;;) {
    co_await timer.tick();
    const auto now = steady_clock::now();
    // Take everything that arrived since the last tick, then check for the end.
    Block b;
    runtime::RecvStatus ms, ss;
    while ((ss = io.speaker.try_recv(b)) == runtime::RecvStatus::Item) core.push_speaker(b, now);
    while ((ms = io.mic.try_recv(b)) == runtime::RecvStatus::Item) {
      core.push_mic(b, now);
      const auto c = core.mic_blocks();
      if (c == 1 || c % 1000 == 0)
        log()->info("[MIX] Received mic data #{}, len={}, buffer_total={}", c, b.size(), core.mic_buffered());
    }
    if (ms == runtime::RecvStatus::Closed && ss == runtime::RecvStatus::Closed) {
      log()->info("[MIX] Both channels disconnected, exiting mixer loop");
      break;
    }
    // While the recording runs the clock goes on and silence fills what is missing, so a slow or
    // failed input never ends the recording early; the log says what is missing.
    if (core.starved(now)) {
      if (!starvation_noted) {
        starvation_noted = true;
        log()->warn("[MIX] No audio data received for {:.1f}s (microphone: {}, system audio: {}); recording silence",
                    duration<double>(core.since_data(now)).count(), ms == runtime::RecvStatus::Closed ? "gone" : "silent",
                    ss == runtime::RecvStatus::Closed ? "gone" : "silent");
      }
    } else if (starvation_noted) {
      starvation_noted = false;
      log()->info("[MIX] Audio data flowing again");
    }

    TickFlags f{io.paused.borrow(), io.mic_muted.borrow(), io.speaker_muted.borrow()};
    auto out = core.tick(f, now);
    if (out.send) {
      offer_or_count(io.save_mixed, std::move(out.mix), DROPPED_SAVE_MIXED, "save_mixed");
      log()->debug("[MIX] sent fixed block: {} samples (mic_have={}, spk_have={})", kMixBlock, out.mic_have, out.spk_have);
      offer_or_count(io.process_mic, std::move(out.mic), DROPPED_PROCESS_MIC, "process_mic");
      offer_or_count(io.process_speaker, std::move(out.speaker), DROPPED_PROCESS_SPEAKER, "process_speaker");
    }
    if (out.system_audio_inactive)
      app->emit("system-audio-inactive", core::json{{"message", "No system audio detected in last 3s"}});
    if (out.levels) {
      const auto n = mix_and_process_audio_counters::EMIT_COUNT.fetch_add(1);
      if (n < 5 || n % 100 == 0)
        log()->info("[MIX] Emitting audio-levels #{}: mic={:.6f}, spk={:.6f}, elapsed={:.1f}s, mic_buf={}, spk_buf={}", n,
                    out.levels->mic, out.levels->speaker, out.levels->elapsed_sec, core.mic_buffered(),
                    core.speaker_buffered());
      app->emit("audio-levels", core::json{{"mic", num(out.levels->mic)},
                                           {"speaker", num(out.levels->speaker)},
                                           {"elapsedSec", num(out.levels->elapsed_sec)}});
    }
    if (out.drop_report_due)
      if (auto line = take_drop_report()) log()->warn("{}", *line);
  }
}

runtime::Awaitable<void> save_audio_to_wav(BlockReceiver save_mixed, std::string session_id,
                                           std::filesystem::path app_data, core::AppHandle app,
                                           std::uint64_t wav_data_limit) {
  std::unique_ptr<WavWriter> f32, i16;
  try {
    const auto dir = core::paths::recording_dir(app_data, session_id);
    std::filesystem::create_directories(dir);
    f32 = std::make_unique<WavWriter>(dir / "mixed_audio_f32.wav", WavSpec{1, 48000, 32, true}, wav_data_limit);
    log()->info("[SAVE] Opened WAV for writing (float): {}", f32->path().string());
    i16 = std::make_unique<WavWriter>(dir / "mixed_audio.wav", WavSpec{1, 48000, 16, false}, wav_data_limit);
    log()->info("[SAVE] Opened WAV for writing (pcm16): {}", i16->path().string());
    std::uint64_t samples = 0, blocks = 0;
    bool f32_full = false, i16_full = false;
    for (;;) {
      auto b = co_await save_mixed.recv();
      if (!b) break;
      if (b->empty()) continue;
      for (float x : *b) {
        const float c = clamp_sample(x);
        if (f32->is_open() && !f32->write_f32(c) && !f32_full) {
          f32_full = true;
          log()->warn("[SAVE] {} reached the largest size a WAV file can describe; closed it", f32->path().string());
        }
        if (i16->is_open() && !i16->write_i16(pcm16_sample(c)) && !i16_full) {
          i16_full = true;
          log()->warn("[SAVE] {} reached the largest size a WAV file can describe; closed it", i16->path().string());
        }
        ++samples;
      }
      if (++blocks % 32 == 0) {
        f32->flush();
        i16->flush();
      }
    }
    f32->close();
    i16->close();
    log()->info("Saved recordings to: float={}, pcm16={} (samples: {}, frames: {})", f32->path().string(),
                i16->path().string(), samples, blocks);
    app->emit("recording-audio-ready", core::json(session_id));
  } catch (const std::exception& e) {
    log()->error("Failed to save audio: {}", e.what());
    if (f32) f32->close_quietly();
    if (i16) i16->close_quietly();
  }
}

}  // namespace audio::fsm
