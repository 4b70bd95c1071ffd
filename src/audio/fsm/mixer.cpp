#include "audio/fsm/mixer.h"
#include "audio/fsm/log.h"

#include "audio/fsm/counters.h"
#include "audio/fsm/mixer_core.h"
#include "audio/fsm/wav_writer.h"
#include "core/log.h"
#include "core/paths.h"

#include <charconv>
#include <cmath>
#include <deque>

namespace audio::fsm {

namespace {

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

namespace {

// The mute and pause flags over time: each change is stamped with the moment the mixer saw it,
// and a block takes the flags of its own tick, however late it is mixed.
class FlagTimeline {
 public:
  explicit FlagTimeline(TickFlags now) : current_(now), last_(now) {}
  void note(const TickFlags& f, MixerCore::Clock::time_point at) {
    if (f.paused == last_.paused && f.mic_muted == last_.mic_muted && f.speaker_muted == last_.speaker_muted) return;
    changes_.emplace_back(at, f);
    last_ = f;
  }
  // The flags at `t`; calls come in increasing time.
  TickFlags at(MixerCore::Clock::time_point t) {
    while (!changes_.empty() && changes_.front().first <= t) {
      current_ = changes_.front().second;
      changes_.pop_front();
    }
    return current_;
  }

 private:
  TickFlags current_, last_;
  std::deque<std::pair<MixerCore::Clock::time_point, TickFlags>> changes_;
};

// What one wake of the mixer hands on, sent together once its blocks are mixed so that each
// reader wakes once per batch.
struct Outgoing {
  std::vector<Block> save, mic, speaker;
  void send(MixerInputs& io) {
    for (auto& b : save) offer_or_count(io.save_mixed, std::move(b), DROPPED_SAVE_MIXED, "save_mixed");
    for (auto& b : mic) offer_or_count(io.process_mic, std::move(b), DROPPED_PROCESS_MIC, "process_mic");
    for (auto& b : speaker) offer_or_count(io.process_speaker, std::move(b), DROPPED_PROCESS_SPEAKER, "process_speaker");
    save.clear();
    mic.clear();
    speaker.clear();
  }
};

// One tick of `core` at `at`: its blocks go to `out`, its events to the page.
void mix_one_block(MixerCore& core, const TickFlags& f, MixerCore::Clock::time_point at, Outgoing& out,
                   const core::AppHandle& app) {
  auto o = core.tick(f, at);
  if (o.send) {
    out.save.push_back(std::move(o.mix));
    log()->debug("[MIX] sent fixed block: {} samples (mic_have={}, spk_have={})", kMixBlock, o.mic_have, o.spk_have);
    out.mic.push_back(std::move(o.mic));
    out.speaker.push_back(std::move(o.speaker));
  }
  if (o.system_audio_inactive)
    app->emit("system-audio-inactive", core::json{{"message", "No system audio detected in last 3s"}});
  if (o.levels) {
    const auto n = mix_and_process_audio_counters::EMIT_COUNT.fetch_add(1);
    if (n < 5 || n % 100 == 0)
      log()->info("[MIX] Emitting audio-levels #{}: mic={:.6f}, spk={:.6f}, elapsed={:.1f}s, mic_buf={}, spk_buf={}", n,
                  o.levels->mic, o.levels->speaker, o.levels->elapsed_sec, core.mic_buffered(), core.speaker_buffered());
    app->emit("audio-levels", core::json{{"mic", num(o.levels->mic)},
                                         {"speaker", num(o.levels->speaker)},
                                         {"elapsedSec", num(o.levels->elapsed_sec)}});
  }
  if (o.drop_report_due)
    if (auto line = take_drop_report()) log()->warn("{}", *line);
}

// A backlog dropped to stay with the clock: counted with the drops before the mixer (in blocks)
// and logged, since that audio is missing from the recording.
void note_backlog(const Backlog& b) {
  auto note = [](std::size_t samples, std::atomic<std::uint64_t>& counter, const char* what) {
    if (samples == 0) return;
    counter += (samples + kMixBlock - 1) / kMixBlock;
    log()->warn("[MIX] {} input was {:.1f} s behind the recording's clock (the sound server stalled?); dropped its "
                "oldest {:.1f} s to catch up",
                what, static_cast<double>(samples + kMixerBacklogKeep) / 48000.0, static_cast<double>(samples) / 48000.0);
  };
  note(b.mic, DROPPED_MIC, "Microphone");
  note(b.speaker, DROPPED_SPK, "System audio");
}

}  // namespace

runtime::Awaitable<void> mix_and_process_audio(MixerInputs io, core::AppHandle app, runtime::TimePoint start,
                                               runtime::Duration tick) {
  using namespace std::chrono;
  log()->info("[MIX] Mixer loop started, waiting for audio data...");
  const auto loop_start = steady_clock::now();
  MixerCore core(start, loop_start);
  FlagTimeline flags({io.paused.borrow_and_update(), io.mic_muted.borrow_and_update(), io.speaker_muted.borrow_and_update()});
  Outgoing out;
  // Tick n falls at loop_start + n * tick (the first at once). Ticks are mixed when the mixer
  // wakes, in order and each with the flags of its own time.
  auto next_tick = loop_start;
  auto last_mic = loop_start;
  bool starvation_noted = false;
  for (;;) {
    const auto now = steady_clock::now();
    flags.note({io.paused.borrow_and_update(), io.mic_muted.borrow_and_update(), io.speaker_muted.borrow_and_update()},
               now);
    // Take everything that arrived since the last wake, then check for the end.
    Block b;
    runtime::RecvStatus ms, ss;
    while ((ss = io.speaker.try_recv(b)) == runtime::RecvStatus::Item) core.push_speaker(b, now);
    while ((ms = io.mic.try_recv(b)) == runtime::RecvStatus::Item) {
      last_mic = now;
      core.push_mic(b, now);
      const auto c = core.mic_blocks();
      if (c == 1 || c % 1000 == 0)
        log()->info("[MIX] Received mic data #{}, len={}, buffer_total={}", c, b.size(), core.mic_buffered());
    }
    const bool ended = ms == runtime::RecvStatus::Closed && ss == runtime::RecvStatus::Closed;
    // While the recording runs the clock goes on and silence fills what is missing, so a slow or
    // failed input never ends the recording early; the log says what is missing.
    if (!ended && core.starved(now)) {
      if (!starvation_noted) {
        starvation_noted = true;
        log()->warn("[MIX] No audio data received for {:.1f}s (microphone: {}, system audio: {}); recording silence",
                    duration<double>(core.since_data(now)).count(), ms == runtime::RecvStatus::Closed ? "gone" : "silent",
                    ss == runtime::RecvStatus::Closed ? "gone" : "silent");
      }
    } else if (!ended && starvation_noted) {
      starvation_noted = false;
      log()->info("[MIX] Audio data flowing again");
    }
    // Ticks missed while the task could not run at all are skipped, not made up.
    if (now - next_tick > kMixerMaxLate) next_tick += (now - next_tick - kMixerMaxLate) / tick * tick + tick;
    for (; next_tick <= now; next_tick += tick) mix_one_block(core, flags.at(next_tick), next_tick, out, app);
    if (ended) {
      // Everything captured before the stop goes into the files, the last block padded.
      const auto left = std::max(core.mic_buffered(), core.speaker_buffered());
      for (std::size_t i = 0; i < (left + kMixBlock - 1) / kMixBlock; ++i) mix_one_block(core, flags.at(now), now, out, app);
      out.send(io);
      log()->info("[MIX] Both channels disconnected, exiting mixer loop");
      break;
    }
    note_backlog(core.drop_backlog());
    out.send(io);
    // Sleeps until microphone audio or a command arrives, the microphone's channel closes, or the
    // next levels event is due. System audio comes in blocks of about 21 ms and is taken at each
    // of those wakes instead of waking the mixer (and, through it, the save task and the streaming
    // client) for every block; once the microphone's channel is gone, system audio wakes it.
    // While the microphone delivers (every 100 ms), its blocks bring the levels due, so the timer
    // only fires when a block is half a period late.
    const auto due = next_tick + kLevelsPeriod - tick;
    if (ms == runtime::RecvStatus::Closed)
      co_await runtime::wait_any_until(due, io.speaker, io.paused, io.mic_muted, io.speaker_muted);
    else
      co_await runtime::wait_any_until(std::max(due, last_mic + kLevelsPeriod * 3 / 2), io.mic, io.paused,
                                       io.mic_muted, io.speaker_muted);
  }
}

runtime::Awaitable<std::optional<SaveFailure>> save_audio_to_wav(BlockReceiver save_mixed, std::string session_id,
                                           std::filesystem::path app_data, core::AppHandle app,
                                           std::uint64_t wav_data_limit) {
  std::unique_ptr<WavWriter> f32, i16;
  std::optional<SaveFailure> failure;
  try {
    const auto dir = core::paths::recording_dir(app_data, session_id);
    core::paths::create_private_dirs(dir);
    f32 = std::make_unique<WavWriter>(dir / "mixed_audio_f32.wav", WavSpec{1, 48000, 32, true}, wav_data_limit);
    log()->info("[SAVE] Opened WAV for writing (float): {}", f32->path().string());
    i16 = std::make_unique<WavWriter>(dir / "mixed_audio.wav", WavSpec{1, 48000, 16, false}, wav_data_limit);
    log()->info("[SAVE] Opened WAV for writing (pcm16): {}", i16->path().string());
    std::uint64_t samples = 0, blocks = 0;
    bool f32_full = false, i16_full = false;
    // Written half a second at a time: the task wakes once per 24000 samples, or at the end.
    save_mixed.wake_at(24000, [](const Block& b) { return b.size(); });
    std::vector<float> clamped;
    std::vector<std::int16_t> pcm;
    for (;;) {
      auto b = co_await save_mixed.recv();
      if (!b) break;
      if (b->empty()) continue;
      // Both files take the whole block at once.
      clamped.resize(b->size());
      pcm.resize(b->size());
      for (std::size_t i = 0; i < b->size(); ++i) {
        clamped[i] = clamp_sample((*b)[i]);
        pcm[i] = pcm16_sample(clamped[i]);
      }
      if (f32->is_open() && !f32->write_f32(std::span<const float>(clamped)) && !f32_full) {
        f32_full = true;
        log()->warn("[SAVE] {} reached the largest size a WAV file can describe; closed it", f32->path().string());
      }
      if (i16->is_open() && !i16->write_i16(std::span<const std::int16_t>(pcm)) && !i16_full) {
        i16_full = true;
        log()->warn("[SAVE] {} reached the largest size a WAV file can describe; closed it", i16->path().string());
      }
      samples += b->size();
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
    co_return std::nullopt;
  } catch (const std::exception& e) {
    const auto* sys = dynamic_cast<const boost::system::system_error*>(&e);
    if (sys && sys->code() == asio::error::operation_aborted) {
      // Aborted by the teardown: what was written stays described by the headers.
      if (f32) f32->close_quietly();
      if (i16) i16->close_quietly();
      throw;
    }
    log()->error("Failed to save audio: {}", e.what());
    failure = SaveFailure{e.what(), 0};
  }
  if (f32) f32->close_quietly();
  if (i16) i16->close_quietly();
  if (i16) failure->saved_seconds = i16->seconds();
  if (f32 && i16) {
    // The files stopped at different points; both keep the whole blocks they share.
    try {
      failure->saved_seconds = cut_to_common_blocks(f32->path(), i16->path()).value_or(0);
    } catch (const std::exception& e) {
      log()->error("[SAVE] Could not cut the audio files of {} to the same length: {}", session_id, e.what());
    }
  }
  log()->error("[SAVE] Recording {} keeps {:.1f} s of audio; nothing after that is saved", session_id,
               failure->saved_seconds);
  app->emit("recording-save-failed", core::json{{"recordingId", session_id},
                                                {"error", failure->error},
                                                {"savedSeconds", failure->saved_seconds}});
  co_return failure;
}

}  // namespace audio::fsm
