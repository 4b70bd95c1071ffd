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

// What the tap callback shares with the producer loop.
struct TapCtx {
  explicit TapCtx(std::shared_ptr<const StopClock> stop) : cut(std::move(stop)) {}
  // Holds well over one fragment of the record stream (100 ms).
  system_audio::SpscRing<float> ring{48000};
  StreamCut cut;
  std::mutex m;
  std::condition_variable cv;
  bool notified = false;
  std::atomic<std::uint64_t> rate{0};
};

void on_tap(TapCtx& ctx, const platform::TapData& d) {
  if (d.sample_rate != ctx.rate.load()) ctx.rate.store(d.sample_rate);
  TAP_CB_CT.fetch_add(1);
  LAST_SR_IN.store(d.sample_rate);
  LAST_CH_IN.store(d.channels);
  const std::size_t frames = ctx.cut.keep(d.frames, d.sample_rate);
  if (frames == 0) return;
  downmix_tap(d.data, frames, d.channels, TAP_BUF);
  const auto pushed = ctx.ring.push_some(TAP_BUF.data(), TAP_BUF.size());
  if (pushed < TAP_BUF.size())
    system_audio_log()->warn("System audio buffer overflow: dropped {} samples", TAP_BUF.size() - pushed);
  if (pushed == 0) return;
  {
    std::lock_guard l(ctx.m);
    if (ctx.notified) return;
    ctx.notified = true;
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

void start_system_audio_blocks(system_audio::BlockWriter& writer, const blocks::Flag& is_recording,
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
  auto ctx = std::make_shared<TapCtx>(std::move(stop));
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

  std::vector<float> buf;
  buf.reserve(8192);
  std::vector<system_audio::AudioBlock> out;
  // Cuts `buf` into blocks and queues them (the blocks of one wake together, so that the consumer
  // wakes once for them); `all` pads a last short block with silence. Returns the blocks cut.
  auto push_blocks = [&](std::vector<float>& from, bool all) {
    if (all && from.size() % system_audio::kBlockSamples != 0)
      from.resize(from.size() + system_audio::kBlockSamples - from.size() % system_audio::kBlockSamples, 0.0f);
    std::size_t off = 0;
    out.clear();
    for (; from.size() - off >= system_audio::kBlockSamples; off += system_audio::kBlockSamples) {
      auto& b = out.emplace_back();
      std::copy_n(from.begin() + static_cast<std::ptrdiff_t>(off), system_audio::kBlockSamples, b.samples.begin());
      b.sample_rate = static_cast<std::uint32_t>(ctx->rate.load());
    }
    TAP_BLK_PUSH_CT.fetch_add(writer.push_all(out));
    from.erase(from.begin(), from.begin() + static_cast<std::ptrdiff_t>(off));
    return out.size();
  };
  std::uint64_t batches = 0, blocks = 0, total_batches = 0;
  auto stats_at = steady_clock::now();
  // Sleeps until the tap delivers; the flags are checked on every wake and at least every 250 ms,
  // so a tap that delivers nothing cannot outlive its recording. The bound is longer than the
  // record stream's 100 ms fragments, so that it does not race the next one and wake twice.
  while (is_recording->load() && !restart->load()) {
    ctx->ring.pop_all(buf);
    if (buf.size() < system_audio::kBlockSamples) {
      std::unique_lock l(ctx->m);
      ctx->notified = false;
      ctx->cv.wait_for(l, milliseconds(250), [&] { return ctx->notified || !ctx->ring.empty(); });
      continue;
    }
    ++batches;
    blocks += push_blocks(buf, false);
    if (total_batches++ == 0 && delivering) delivering();
    if (steady_clock::now() - stats_at >= seconds(1)) {
      system_audio_log()->debug("[SystemAudio] tap: callbacks/s={} blocks_out/s={}", batches, blocks);
      batches = blocks = 0;
      stats_at = steady_clock::now();
    }
  }
  system_audio_log()->info("[SystemAudio] producer loop exited: is_running={}, restart_flag={}", is_recording->load(),
                           restart->load());
  if (cut_at_stop && !restart->load()) {
    // At the stop, what the tap captured until then is queued too: the sound server's last
    // fragment, then everything still in the ring.
    ctx->cut.wait_done(kStopDrainLimit);
    ctx->ring.pop_all(buf);
    push_blocks(buf, true);
  }
  system_audio_log()->info("[SystemAudio] Cleaning up aggregate device and tap");
  tap.reset();
  if (restart->load())
    system_audio_log()->info("[SystemAudio] blocks producer stopping for restart (device change)");
  else if (!is_recording->load())
    system_audio_log()->info("[SystemAudio] blocks producer stopping (recording stopped)");
  system_audio_log()->info("[SystemAudio] blocks producer stop");
}

void tap_producer(core::AppHandle app, system_audio::BlockWriter writer, blocks::Flag is_recording,
                  blocks::Flag restart, blocks::Flag lost, std::shared_ptr<const StopClock> stop) {
  runtime::name_this_thread("tap-producer");
  const core::heap::GiveBackThreadHeapOnExit give_back;
  system_audio_log()->info("[AUDIO] Using the PulseAudio monitor of the default output for system audio");
  try {
    start_system_audio_blocks(
        writer, is_recording, restart,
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
    auto [writer, reader] = system_audio::new_ring(system_audio::kBlockRingCapacity);
    // A thread or runtime the system refuses ends this supervisor only; the recording goes on
    // without system audio.
    std::thread producer;
    try {
      producer = std::thread(tap_producer, app, std::move(writer), is_recording, restart, lost, stop);
    } catch (const std::system_error& e) {
      system_audio_log()->error("[SystemAudio] tap producer thread start failed: {}", e.what());
      return;
    }
    std::optional<runtime::Runtime> rt;
    try {
      rt.emplace(1, 1, "tap-consumer");
    } catch (const std::exception& e) {  // std::system_error from a thread, Asio's own from its pool
      system_audio_log()->error("[SystemAudio] consumer runtime create failed: {}", e.what());
      producer.detach();
      return;
    }
    auto consumer = [&app, &is_recording, &restart, &reader, &speaker]() -> runtime::Awaitable<void> {
      auto run = run_capture_once(app, is_recording, restart, std::move(reader), speaker);
      co_await std::move(run);
      core::heap::give_back_this_threads_heap();  // the consumer's worker ends with the pass
    };
    rt->block_on(consumer);
    rt.reset();
    if (!restart->load()) {
      producer.detach();
      return;
    }
    system_audio_log()->info("[SystemAudio] restart: tearing down and rebuilding after route/format change");
    system_audio_log()->info("[SystemAudio] waiting for old threads to finish...");
    // The old producer sees the raised flag at its next check and releases its tap: joining it
    // means only one tap exists when the next pass starts. Only this thread lowers the flag, so
    // the pass starts 500 ms after the restart was seen, however soon the producer ended.
    const auto next_pass = steady_clock::now() + milliseconds(500);
    producer.join();
    std::this_thread::sleep_until(next_pass);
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
