#include "audio/mixer/mixer.h"

#include "audio/blocks/drops.h"
#include "audio/mixer/mixer_core.h"
#include "core/log.h"

#include <charconv>
#include <cmath>
#include <deque>

namespace audio::mixer {

namespace {

// Logs under the recording session's name, like the rest of the recording's audio path.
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

// Blocks a full output refused, counted as drops with the warning on the first after a report and
// every 100th.
void count_drops(std::size_t n, std::atomic<std::uint64_t>& dropped, const char* what) {
  for (std::size_t i = 0; i < n; ++i)
    if (const auto k = dropped.fetch_add(1); k % 100 == 0)
      log()->warn("[MIX] {} queue full, dropped {} frames", what, k);
}

// One output of the mixer. A reader that has fallen behind gets the audio that waited for it as one
// longer block once it has room again, so what it reads keeps its place in time (the file, and
// the transcript's times); beyond kHeldLimit the oldest waiting audio is dropped and counted.
class Outlet {
 public:
  static constexpr std::size_t kHeldLimit = 30 * 48000;
  Outlet(blocks::BlockSender& to, std::atomic<std::uint64_t>& dropped, const char* what)
      : to_(to), dropped_(dropped), what_(what) {}
  void add(blocks::Block b) { batch_.push_back(std::move(b)); }
  void send() {
    if (held_.empty()) {
      const auto sent = to_.try_send_all(batch_.begin(), batch_.end());
      if (sent == batch_.size() || to_.is_closed()) {
        count_drops(batch_.size() - sent, dropped_, what_);
        batch_.clear();
        return;
      }
      batch_.erase(batch_.begin(), batch_.begin() + static_cast<std::ptrdiff_t>(sent));
    }
    for (auto& b : batch_) held_.insert(held_.end(), b.begin(), b.end());
    batch_.clear();
    if (held_.size() > kHeldLimit) {
      const std::size_t blocks = (held_.size() - kHeldLimit + kMixBlock - 1) / kMixBlock;
      held_.erase(held_.begin(),
                  held_.begin() + static_cast<std::ptrdiff_t>(std::min(held_.size(), blocks * kMixBlock)));
      count_drops(blocks, dropped_, what_);
    }
    std::vector<blocks::Block> one;
    one.push_back(std::move(held_));
    held_.clear();
    if (to_.try_send_all(one.begin(), one.end()) == 0) {
      held_ = std::move(one.front());
      if (to_.is_closed()) {
        count_drops((held_.size() + kMixBlock - 1) / kMixBlock, dropped_, what_);
        held_.clear();
      }
    }
  }

  // At the end, what still waits for the reader (sent with `send_until`, then let go of).
  blocks::Block& held() { return held_; }
  blocks::BlockSender& to() { return to_; }
  void let_go(bool sent) {
    if (!sent) count_drops((held_.size() + kMixBlock - 1) / kMixBlock, dropped_, what_);
    held_.clear();
  }

 private:
  blocks::BlockSender& to_;
  std::atomic<std::uint64_t>& dropped_;
  const char* what_;
  std::vector<blocks::Block> batch_;
  blocks::Block held_;
};

// What one wake of the mixer hands on, sent together once its blocks are mixed so that each
// reader wakes once per batch.
struct Outgoing {
  explicit Outgoing(MixerInputs& io)
      : save(io.save_mixed, blocks::DROPPED_SAVE_MIXED, "save_mixed"),
        mic(io.process_mic, blocks::DROPPED_PROCESS_MIC, "process_mic"),
        speaker(io.process_speaker, blocks::DROPPED_PROCESS_SPEAKER, "process_speaker") {}
  Outlet save, mic, speaker;
  // The mixed blocks handed on so far.
  std::uint64_t mixed_blocks = 0;
  void send() {
    save.send();
    mic.send();
    speaker.send();
  }
};

// One tick of `core` at `at`: its blocks go to `out`, its events to the page.
void mix_one_block(MixerCore& core, const TickFlags& f, MixerCore::Clock::time_point at, Outgoing& out,
                   const core::AppHandle& app) {
  auto o = core.tick(f, at);
  if (o.send) {
    ++out.mixed_blocks;
    out.save.add(std::move(o.mix));
    log()->debug("[MIX] sent fixed block: {} samples (mic_have={}, spk_have={})", kMixBlock, o.mic_have, o.spk_have);
    out.mic.add(std::move(o.mic));
    out.speaker.add(std::move(o.speaker));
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
    if (auto line = blocks::take_drop_report()) log()->warn("{}", *line);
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
  note(b.mic, blocks::DROPPED_MIC, "Microphone");
  note(b.speaker, blocks::DROPPED_SPK, "System audio");
}

// The time the program did not run (SIGSTOP, heavy swapping), as the mixer's clock skipped it,
// and how much of it the sound server kept for the inputs and the mixer wrote afterwards.
struct Gap {
  runtime::Duration skipped{}, written{};
  std::chrono::steady_clock::time_point settle_by{};
  // The missing time of every gap settled so far.
  double missing_seconds = 0;

  bool open() const { return skipped > runtime::Duration::zero(); }
  // Once what the sound server kept has come: the time of which nothing was kept is missing from
  // the recording, and the recording's view is told.
  void settle(MixerInputs& io, std::uint64_t mixed_blocks) {
    using std::chrono::duration;
    const double stopped = duration<double>(skipped).count(), kept = duration<double>(written).count();
    const double missing = stopped - kept;
    skipped = written = runtime::Duration::zero();
    if (missing < kReportedGapSeconds) return;
    missing_seconds += missing;
    log()->warn("[MIX] The program did not run for {:.1f} s; the sound server kept {:.1f} s of it for the recording, "
                "{:.1f} s are missing",
                stopped, kept, missing);
    if (io.on_gap) io.on_gap(stopped, missing_seconds, static_cast<double>(mixed_blocks * kMixBlock) / 48000.0);
  }
};

}  // namespace

runtime::Awaitable<void> mix_and_process_audio(MixerInputs io, core::AppHandle app, runtime::TimePoint start,
                                               runtime::Duration tick) {
  using namespace std::chrono;
  log()->info("[MIX] Mixer loop started, waiting for audio data...");
  const auto loop_start = steady_clock::now();
  MixerCore core(start, loop_start);
  FlagTimeline flags({io.paused.borrow_and_update(), io.mic_muted.borrow_and_update(), io.speaker_muted.borrow_and_update()});
  Outgoing out(io);
  // Tick n falls at loop_start + n * tick (the first at once). Ticks are mixed when the mixer
  // wakes, in order and each with the flags of its own time.
  auto next_tick = loop_start;
  auto last_mic = loop_start;
  bool starvation_noted = false;
  // The clock waits for the microphone's first audio (see mixer.h); `first_audio` is when either
  // input first delivered.
  bool clock_running = false;
  std::optional<steady_clock::time_point> first_audio;
  Gap gap;
  for (;;) {
    const auto now = steady_clock::now();
    flags.note({io.paused.borrow_and_update(), io.mic_muted.borrow_and_update(), io.speaker_muted.borrow_and_update()},
               now);
    // Take everything that arrived since the last wake, then check for the end.
    blocks::Block b;
    runtime::RecvStatus ms, ss;
    while ((ss = io.speaker.try_recv(b)) == runtime::RecvStatus::Item) {
      core.push_speaker(b, now);
      if (!first_audio) first_audio = now;
    }
    while ((ms = io.mic.try_recv(b)) == runtime::RecvStatus::Item) {
      last_mic = now;
      core.push_mic(b, now);
      if (!first_audio) first_audio = now;
      const auto c = core.mic_blocks();
      if (c == 1 || c % 1000 == 0)
        log()->info("[MIX] Received mic data #{}, len={}, buffer_total={}", c, b.size(), core.mic_buffered());
    }
    const bool ended = ms == runtime::RecvStatus::Closed && ss == runtime::RecvStatus::Closed;
    if (!clock_running) {
      if (core.mic_buffered() > 0) {
        // The recording begins with the microphone's first audio; system audio from before it
        // is cut to the same span.
        core.align_speaker_to_mic();
        next_tick = now;
      } else if (ended || ms == runtime::RecvStatus::Closed || io.no_microphone->is_set() ||
                 now - loop_start >= kFirstAudioWait) {
        // Without the microphone the recording begins with the first audio of system audio, which
        // waited in its buffer meanwhile and is mixed now.
        next_tick = first_audio.value_or(now);
        if (!ended) log()->warn("[MIX] No microphone audio yet; the clock starts without it");
      } else {
        co_await runtime::wait_any_until(std::min(now + kLevelsPeriod, loop_start + kFirstAudioWait), io.mic,
                                         io.speaker);
        continue;
      }
      clock_running = true;
      io.clock_started->set();
      for (; next_tick + tick <= now; next_tick += tick) mix_one_block(core, flags.at(next_tick), next_tick, out, app);
    }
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
    // Ticks missed while the task could not run at all are skipped, not made up: the audio the
    // sound server kept for that time is written as it comes, and the rest is missing.
    if (now - next_tick > kMixerMaxLate) {
      const auto skipped = (now - next_tick) / tick * tick;
      next_tick += skipped;
      gap.skipped += skipped;
      gap.settle_by = now + kGapSettle;
    }
    // A tick whose microphone audio is late waits for it while the microphone delivered within
    // kLateMicrophoneWait, rather than being mixed with silence in its place.
    const bool mic_flowing =
        ms != runtime::RecvStatus::Closed && core.mic_blocks() > 0 && now - last_mic < kLateMicrophoneWait;
    for (; next_tick <= now && !(mic_flowing && core.mic_buffered() < kMixBlock); next_tick += tick)
      mix_one_block(core, flags.at(next_tick), next_tick, out, app);
    const bool waiting_for_mic = next_tick <= now;
    if (gap.open()) {
      // What an input holds beyond its usual 100 ms is what the sound server kept for the gap.
      while (gap.written + tick <= gap.skipped &&
             std::max(core.mic_buffered(), core.speaker_buffered()) >= kMixerBacklogKeep + kMixBlock) {
        mix_one_block(core, flags.at(now), now, out, app);
        gap.written += tick;
      }
      if (ended || now >= gap.settle_by || gap.written + tick > gap.skipped) gap.settle(io, out.mixed_blocks);
    }
    if (ended) {
      // Everything captured before the stop goes into the files, the last block padded.
      const auto left = std::max(core.mic_buffered(), core.speaker_buffered());
      for (std::size_t i = 0; i < (left + kMixBlock - 1) / kMixBlock; ++i) mix_one_block(core, flags.at(now), now, out, app);
      out.send();
      // What a reader that had fallen behind still waits for goes once it has room, within 1 s.
      const auto deadline = runtime::Clock::now() + seconds(1);
      for (Outlet* o : {&out.save, &out.mic, &out.speaker}) {
        if (o->held().empty()) continue;
        auto op = o->to().send_until(o->held(), deadline);
        const auto r = co_await std::move(op);
        o->let_go(r == runtime::SendResult::Sent);
      }
      log()->info("[MIX] Both channels disconnected, exiting mixer loop");
      break;
    }
    note_backlog(core.drop_backlog(now));
    out.send();
    // Sleeps until microphone audio or a command arrives, the microphone's channel closes, or the
    // next levels event is due. System audio comes in blocks of about 21 ms and is taken at each
    // of those wakes instead of waking the mixer (and, through it, the save task and the streaming
    // client) for every block; once the microphone's channel is gone, system audio wakes it.
    // While the microphone delivers (every 100 ms), its blocks bring the levels due, so the timer
    // only fires when a block is half a period late.
    // A tick that waits for late microphone audio is mixed without it once the microphone has
    // delivered nothing for kLateMicrophoneWait.
    const auto due = next_tick + kLevelsPeriod - tick;
    if (ms == runtime::RecvStatus::Closed)
      co_await runtime::wait_any_until(due, io.speaker, io.paused, io.mic_muted, io.speaker_muted);
    else if (waiting_for_mic)
      co_await runtime::wait_any_until(last_mic + kLateMicrophoneWait, io.mic, io.paused, io.mic_muted,
                                       io.speaker_muted);
    else
      co_await runtime::wait_any_until(std::max(due, last_mic + kLevelsPeriod * 3 / 2), io.mic, io.paused,
                                       io.mic_muted, io.speaker_muted);
  }
}

}  // namespace audio::mixer
