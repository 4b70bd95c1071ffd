#include "audio/capture/system_audio.h"
#include "audio/capture/log.h"

#include "audio/capture/consumer.h"
#include "audio/capture/tap_downmix.h"
#include "audio/device_heuristics/device_heuristics.h"
#include "core/heap.h"
#include "core/log.h"
#include "runtime/runtime.h"

#include <condition_variable>
#include <optional>
#include <system_error>
#include <thread>

namespace audio::capture {

namespace {

thread_local std::vector<float> TAP_BUF;

// What the tap callback shares with the producer loop. The callback does the consumer's work
// itself: a fragment of system audio goes from the sound server's thread to the mixer's queue.
struct TapCtx {
  TapCtx(std::shared_ptr<const StopClock> stop, blocks::BlockSender speaker, const std::function<void()>& delivering)
      : cut(std::move(stop)), chunks(std::move(speaker)), delivering(delivering) {}
  StreamCut cut;
  // Used by the tap's callback only, and by the producer once the tap is gone.
  SpeakerChunks chunks;
  const std::function<void()>& delivering;
  bool delivered = false;
  // Raised, and the producer woken, once the cut took the stream's last buffer.
  std::mutex m;
  std::condition_variable cv;
  bool ended = false;
  std::atomic<std::uint64_t> rate{0};
};

void on_tap(TapCtx& ctx, const platform::TapData& d) {
  if (d.sample_rate != ctx.rate.load()) ctx.rate.store(d.sample_rate);
  TAP_CB_CT.fetch_add(1);
  LAST_SR_IN.store(d.sample_rate);
  LAST_CH_IN.store(d.channels);
  const std::size_t frames = ctx.cut.keep(d.frames, d.sample_rate);
  if (frames > 0) {
    downmix_tap(d.data, frames, d.channels, TAP_BUF);
    const auto made = ctx.chunks.take(TAP_BUF, d.sample_rate);
    TAP_BLK_PUSH_CT.fetch_add(made);
    if (made > 0 && !ctx.delivered) {
      ctx.delivered = true;
      if (ctx.delivering) ctx.delivering();
    }
  }
  if (!ctx.cut.done()) return;
  {
    std::lock_guard l(ctx.m);
    if (ctx.ended) return;
    ctx.ended = true;
  }
  ctx.cv.notify_one();
}

}  // namespace

std::unique_ptr<platform::SystemTap> create_system_audio_tap(platform::Host& host) {
  using platform::TapStep;
  system_audio_log()->info("[SystemAudio] Creating system audio tap...");
  try {
    auto tap = host.create_tap();
    system_audio_log()->info("[SystemAudio] Got default output device");
    system_audio_log()->info("[SystemAudio] Output device UID: {}", tap->output_uid());
    system_audio_log()->info("[SystemAudio] Output device: '{}' (UID={}, sample_rate={})", tap->output_name(),
                             tap->output_uid(), tap->output_sample_rate());
    system_audio_log()->info("[SystemAudio] Creating the capture of the default output's PulseAudio monitor source...");
    system_audio_log()->info("[SystemAudio] Process tap created successfully");
    system_audio_log()->info("[SystemAudio] Initial sample rate: {}", tap->sample_rate());
    return tap;
  } catch (const platform::TapError& e) {
    switch (e.step) {
      case TapStep::DefaultOutput:
        system_audio_log()->error("[SystemAudio] Failed to get default output device: {}", e.status);
        throw core::Error("Failed to get default output device: " + e.status);
      case TapStep::OutputUid:
        system_audio_log()->error("[SystemAudio] Failed to get output device UID: {}", e.status);
        throw core::Error("Failed to get output device UID: " + e.status);
      case TapStep::CreateTap:
        system_audio_log()->error("[SystemAudio] Failed to record the monitor source of the default output: {}",
                                  e.status);
        system_audio_log()->error("[SystemAudio] The sound server offers no monitor of the default output to record.");
        system_audio_log()->error(
            "[SystemAudio] Check the default output and its monitor with: pactl list sinks short; pactl list sources short");
        throw core::Error("Failed to record system audio (no PulseAudio monitor source of the default output): " + e.status);
      case TapStep::TapFormat:
        throw core::Error("Failed to create audio format from tap");
      default:
        throw core::Error(e.status);
    }
  }
}

void start_system_audio_blocks(const blocks::BlockSender& speaker, const blocks::Flag& is_recording,
                               const blocks::Flag& restart, const std::function<void()>& delivering,
                               std::shared_ptr<const StopClock> stop) {
  using namespace std::chrono;
  system_audio_log()->info("[SystemAudio] blocks producer starting, creating tap...");
  std::unique_ptr<platform::SystemTap> tap;
  try {
    tap = create_system_audio_tap(*platform::default_host());
  } catch (const core::Error& e) {
    system_audio_log()->error("[SystemAudio] FAILED to create tap: {}", e.what());
    throw;
  }
  const bool cut_at_stop = stop != nullptr;
  auto ctx = std::make_shared<TapCtx>(std::move(stop), speaker, delivering);
  ctx->rate = tap->sample_rate();
  try {
    tap->start([ctx](const platform::TapData& d) { on_tap(*ctx, d); });
  } catch (const platform::TapError& e) {
    throw core::Error(e.status);
  }
  std::this_thread::sleep_for(milliseconds(100));
  system_audio_log()->info("[SystemAudio] Aggregate device started, audio routing stabilized");
  system_audio_log()->info("[SystemAudio] tap created successfully");
  system_audio_log()->info("[SystemAudio] blocks producer start (sr={})", ctx->rate.load());

  auto stats_at = steady_clock::now();
  bool ended_seen = false;
  // The tap's callback hands the audio on; this loop looks at the flags every 250 ms, and at once
  // when the stream took its last buffer at the stop, so a tap that delivers nothing cannot outlive
  // its recording.
  while (is_recording->load() && !restart->load()) {
    {
      std::unique_lock l(ctx->m);
      ctx->cv.wait_for(l, milliseconds(250), [&] { return ctx->ended && !ended_seen; });
      ended_seen = ctx->ended;
    }
    if (steady_clock::now() - stats_at >= seconds(1)) {
      using namespace speaker_chunks_counters;
      system_audio_log()->debug("[SPEAKER] stats: backend=Tap sr_in={} ch_in={} cb/s={} blocks/s={} popped/s={} out48/s={}",
                                LAST_SR_IN.load(), LAST_CH_IN.load(), TAP_CB_CT.exchange(0), TAP_BLK_PUSH_CT.exchange(0),
                                POP_CT.exchange(0), OUT48_CT.exchange(0));
      stats_at = steady_clock::now();
    }
  }
  system_audio_log()->info("[SystemAudio] producer loop exited: is_running={}, restart_flag={}", is_recording->load(),
                           restart->load());
  const bool at_stop = cut_at_stop && !restart->load();
  // At the stop, what the tap captured until then goes too: the sound server's last fragment, then
  // what the consumer still holds.
  if (at_stop) ctx->cut.wait_done(kStopDrainLimit);
  system_audio_log()->info("[SystemAudio] Cleaning up aggregate device and tap");
  tap.reset();
  if (at_stop) ctx->chunks.finish(steady_clock::now() + milliseconds(500));
  if (restart->load())
    system_audio_log()->info("[SystemAudio] blocks producer stopping for restart (device change)");
  else if (!is_recording->load())
    system_audio_log()->info("[SystemAudio] blocks producer stopping (recording stopped)");
  system_audio_log()->info("[SystemAudio] blocks producer stop");
}

void tap_producer(core::AppHandle app, const blocks::BlockSender& speaker, blocks::Flag is_recording,
                  blocks::Flag restart, blocks::Flag lost, std::shared_ptr<const StopClock> stop) {
  system_audio_log()->info("[AUDIO] Using the PulseAudio monitor of the default output for system audio");
  try {
    start_system_audio_blocks(
        speaker, is_recording, restart,
        [&] {
          if (!lost->exchange(false)) return;
          system_audio_log()->info("[SystemAudio] System audio is recorded again");
          app->emit("system-audio-restored", nullptr);
        },
        std::move(stop));
  } catch (const std::exception& e) {
    system_audio_log()->error("[SystemAudio] producer error: {}", e.what());
    lost->store(true);
    app->emit("system-audio-error", core::json{{"error", e.what()}, {"action", kSystemAudioAction}});
  }
}

void system_audio_supervisor(core::AppHandle app, blocks::Flag is_recording, blocks::Flag restart,
                             blocks::BlockSender speaker, std::shared_ptr<const StopClock> stop) {
  runtime::name_this_thread("tap-supervisor");
  const core::heap::GiveBackThreadHeapOnExit give_back;
  using namespace std::chrono;
  // Whether the page was told that system audio is lost, until a later pass delivers again.
  auto lost = std::make_shared<std::atomic<bool>>(false);
  for (int pass = 1; is_recording->load(); ++pass) {
    system_audio_log()->info("[SystemAudio] Supervisor loop iteration #{}", pass);
    // A thread the system refuses ends this supervisor only; the recording goes on without system
    // audio.
    std::thread producer;
    try {
      producer = std::thread([&] {
        runtime::name_this_thread("tap-producer");
        const core::heap::GiveBackThreadHeapOnExit give_back_producer;
        tap_producer(app, speaker, is_recording, restart, lost, stop);
        // A tap that failed leaves the pass looking at the flags, which have no signal to wait
        // on, every 100 ms, until the recording ends or the route changes.
        while (is_recording->load() && !restart->load()) std::this_thread::sleep_for(milliseconds(100));
      });
    } catch (const std::system_error& e) {
      system_audio_log()->error("[SystemAudio] tap producer thread start failed: {}", e.what());
      return;
    }
    producer.join();
    app->emit("system-audio-consumer-stopped", nullptr);
    if (!restart->load()) return;
    system_audio_log()->info("[SystemAudio] restart: tearing down and rebuilding after route/format change");
    // The pass's thread released its tap before it ended, so only one tap exists when the next
    // pass starts. Only this thread lowers the flag, so the next pass starts 500 ms after the restart
    // was seen, however soon the pass ended.
    std::this_thread::sleep_for(milliseconds(500));
    restart->store(false);
    system_audio_log()->info("[SystemAudio] proceeding with restart");
  }
}

void device_watcher(blocks::Flag is_recording, blocks::Flag restart, std::string out, std::string in) {
  runtime::name_this_thread("device-watcher");
  const core::heap::GiveBackThreadHeapOnExit give_back;
  using namespace std::chrono;
  system_audio_log()->info("[SystemAudio] Device watcher started: output={}, input={}", out, in);
  // The default devices have no change signal here: they are looked at every 250 ms, and 500 ms
  // after a change, which gives the supervisor's restart time to take the new device.
  while (is_recording->load()) {
    auto now_out = device_heuristics::default_output_uid(), now_in = device_heuristics::default_input_uid();
    if (now_out == out && now_in == in) {
      std::this_thread::sleep_for(milliseconds(250));
      continue;
    }
    system_audio_log()->info("[SystemAudio] route/format change detected (out={}→{}, in={}→{}); scheduling restart",
                             out, now_out, in, now_in);
    restart->store(true);
    out = now_out;
    in = now_in;
    std::this_thread::sleep_for(milliseconds(500));
  }
  system_audio_log()->info("[SystemAudio] Device watcher stopped");
}

}  // namespace audio::capture
