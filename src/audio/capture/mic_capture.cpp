#include "audio/capture/mic_capture.h"
#include "audio/capture/log.h"

#include "audio/blocks/drops.h"
#include "audio/capture/system_audio.h"
#include "audio/capture/wake.h"
#include "audio/device_heuristics/device_heuristics.h"
#include "audio/dsp/dsp.h"
#include "core/heap.h"
#include "core/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <thread>

namespace audio::capture {

namespace {

// The callbacks' queue to the resampler thread, in blocks: after the program did not run for a
// while the sound server hands over what it kept (up to about 20 s) in a burst of 100 ms
// fragments, faster than the resampler thread wakes; the queue holds such a burst whole.
constexpr std::size_t kCallbackQueue = 512;
static_assert(blocks::kMicChannelCapacity >= blocks::kChannelCapacity + kCallbackQueue,
              "the mixer's channel holds what the resampler's queue would");

std::atomic<std::uint64_t> CALLBACK_COUNT{0};
std::atomic<std::uint64_t> SILENT_CALLBACKS{0};
// The silent-microphone warning is given once per recording.
std::atomic<bool> SILENT_WARNED{false};

std::shared_ptr<platform::Device> find_by_name(platform::Host& host, const std::string& name) {
  log()->info("[AUDIO] Looking for mic device with name: '{}'", core::log_text(name));
  for (auto& d : host.devices())
    if (d->supports_input() && d->name() == name) {
      log()->info("[AUDIO] Found requested mic device: '{}'", core::log_text(name));
      return d;
    }
  log()->warn("Requested mic device '{}' not found. Falling back to default input device.", core::log_text(name));
  auto d = host.default_input_device();
  if (!d) throw core::Error("No input device");
  log()->info("[AUDIO] Using default input device: '{}'", d->name().value_or(""));
  return d;
}

std::shared_ptr<platform::Device> choose_device(platform::Host& host, const std::optional<std::string>& requested) {
  if (requested) return find_by_name(host, *requested);
  if (auto best = device_heuristics::get_best_input_device(host)) {
    log()->info("[AUDIO] Smart selection picked: '{}'", *best);
    return find_by_name(host, *best);
  }
  log()->info("[AUDIO] No mic device specified, using system default");
  auto d = host.default_input_device();
  if (!d) throw core::Error("No input device");
  log()->info("[AUDIO] Default input device: '{}'", d->name().value_or(""));
  return d;
}

void list_devices(platform::Host& host) {
  log()->info("[AUDIO] === Available Input Devices ===");
  try {
    int i = 0;
    for (auto& d : host.devices()) {
      if (!d->supports_input()) continue;
      std::string cfg = "no config";
      try {
        auto c = d->default_input_config();
        cfg = fmt::format("rate={} ch={} fmt={}", c.sample_rate, c.channels, platform::sample_format_name(c.format));
      } catch (const core::Error&) {
        // The device is listed without its configuration.
      }
      log()->info("[AUDIO]   [{}] '{}' ({})", i++, d->name().value_or("<error>"), cfg);
    }
  } catch (const core::Error&) {
    // This listing is for the log only: a host that cannot list its devices leaves it out.
  }
}

void f32_statistics(const platform::InputData& in) {
  const std::uint64_t n = CALLBACK_COUNT.fetch_add(1);
  const std::span<const float> samples(static_cast<const float*>(in.data), in.samples);
  // Every callback only needs to know whether it carries sound; the whole statistics go to the
  // log line of every 1000th.
  const bool logged = n % 1000 == 0;
  const auto st = logged ? dsp::buffer_stats(samples) : dsp::BufferStats{};
  const bool sound = logged ? st.non_zero > 0
                            : std::any_of(samples.begin(), samples.end(), [](float x) { return std::fabs(x) > 1e-10f; });
  if (sound) {
    SILENT_CALLBACKS.store(0);
  } else if (SILENT_CALLBACKS.fetch_add(1) == 100 && !SILENT_WARNED.exchange(true)) {
    log()->warn("[MIC] ⚠️ DETECTED 100+ CONSECUTIVE ZERO-AUDIO CALLBACKS!");
    log()->warn("[MIC] This usually indicates one of:");
    log()->warn("[MIC]   1. The input is muted or at zero volume in the sound server (pavucontrol, pactl)");
    log()->warn("[MIC]   2. Wrong microphone device selected (check app Settings)");
    log()->warn("[MIC]   3. The device delivers no signal (unplugged jack, disabled hardware switch)");
    log()->warn("[MIC] Check the source with: pactl list sources short");
  }
  if (logged)
    log()->info("[MIC] Callback #{}: len={}, RMS={:.6f}, max={:.6f}, non_zero={}", n, in.samples, st.rms, st.max,
                st.non_zero);
}

// Brings one pass's callback blocks to 48 kHz and hands them to the mixer, waiting while it is full.
void mic_resampler(blocks::BlockReceiver rx, blocks::BlockSender to_mixer, std::uint32_t rate) {
  runtime::name_this_thread("mic-resampler");
  const core::heap::GiveBackThreadHeapOnExit give_back;
  log()->info("[MIC-RESAMPLE] Resampler thread started (from {}Hz to {}Hz)", rate, 48000);
  blocks::Block b;
  for (;;) {
    auto st = rx.recv_blocking_for(b, std::chrono::milliseconds(200));
    if (st == runtime::RecvStatus::Closed) break;
    if (st == runtime::RecvStatus::Empty) continue;
    const auto n = capture_counters::RESAMPLER_COUNT.fetch_add(1);
    if (n % 1000 == 0) log()->info("[MIC-RESAMPLE] Processing block #{}, input len={}", n, b.size());
    blocks::Block out = rate == 48000 ? std::move(b) : dsp::resample_with_aa(b, rate, 48000);
    if (out.empty()) continue;  // nothing can be made of a zero rate
    if (to_mixer.send_blocking(std::move(out)) == runtime::SendResult::Closed) {
      log()->warn("[MIC-RESAMPLE] Failed to send to mixer, channel disconnected");
      break;
    }
  }
  log()->info("[MIC-RESAMPLE] Resampler thread exiting");
}

// The input devices present, to notice one arriving while no microphone can be opened.
std::vector<std::string> input_names(platform::Host& host) {
  std::vector<std::string> out;
  try {
    for (auto& d : host.devices())
      if (d->supports_input()) out.push_back(d->name().value_or("<error>"));
  } catch (const core::Error&) {
  }
  return out;
}

enum class Wait { Retry, End };

// While no microphone can be opened: waits for a route change, a change of the input devices
// present (checked every 500 ms) or the end of the recording.
Wait wait_for_microphone(platform::Host& host, const blocks::Flag& is_recording, const blocks::Flag& shutting_down,
                         const blocks::BlockSender& mic, const blocks::BlockSender& speaker, StopClock& stop_clock) {
  const auto seen = input_names(host);
  for (int tick = 1;; ++tick) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (shutting_down->load(std::memory_order_acquire) || !is_recording->load()) {
      log()->info("[AUDIO] Capture thread detected shutdown or stop, exiting");
      stop_clock.mark();
      return Wait::End;
    }
    if (mic.is_closed() && speaker.is_closed()) return Wait::End;
    if (REQUEST_REINIT_MIC.exchange(false)) return Wait::Retry;
    if (tick % 5 == 0 && input_names(host) != seen) return Wait::Retry;
  }
}

}  // namespace

void handle_input(const platform::InputData& in, std::uint16_t channels, std::uint32_t rate, StreamCut& cut,
                  blocks::BlockSender& to) {
  if (in.format == platform::SampleFormat::F32) f32_statistics(in);
  // After the stop only the part of the first buffer captured before it is kept.
  const std::size_t ch = std::max<std::size_t>(channels, 1);
  const std::size_t frames = (in.samples + ch - 1) / ch;
  const std::size_t kept = cut.keep(frames, rate);
  if (kept == 0) return;
  const std::size_t samples = kept == frames ? in.samples : kept * ch;
  blocks::Block buf;
  switch (in.format) {
    case platform::SampleFormat::F32:
      dsp::downmix_to_mono(std::span(static_cast<const float*>(in.data), samples), channels, buf);
      break;
    case platform::SampleFormat::I16:
      dsp::downmix_to_mono(std::span(static_cast<const std::int16_t*>(in.data), samples), channels, buf);
      break;
    case platform::SampleFormat::U16:
      dsp::downmix_to_mono(std::span(static_cast<const std::uint16_t*>(in.data), samples), channels, buf);
      break;
    case platform::SampleFormat::Other:
      return;
  }
  if (to.try_send(std::move(buf)) != runtime::SendResult::Sent) blocks::DROPPED_MIC.fetch_add(1);
}

std::optional<std::string> start_audio_capture_thread(blocks::BlockSender mic, blocks::BlockSender speaker,
                                                      blocks::Flag is_recording, std::optional<std::string> mic_device,
                                                      core::AppHandle app, blocks::Flag shutting_down,
                                                      std::shared_ptr<runtime::Event> no_microphone) {
  SILENT_WARNED.store(false);
  bool first_pass = true;
  auto host = platform::default_host();
  // Marked when this thread sees the stop; every stream of the recording ends there.
  auto stop_clock = std::make_shared<StopClock>();
  auto start_system_audio = [&] {
    first_pass = false;
    auto restart = std::make_shared<std::atomic<bool>>(false);
    // Without these threads the recording goes on with the microphone alone.
    try {
      auto out = device_heuristics::default_output_uid(), in = device_heuristics::default_input_uid();
      std::thread(capture::system_audio_supervisor, app, is_recording, restart, speaker, stop_clock).detach();
      std::thread(capture::device_watcher, is_recording, restart, std::move(out), std::move(in)).detach();
    } catch (const std::system_error& e) {
      log()->error("[AUDIO] System audio threads could not start: {}", e.what());
    }
  };
  // Whether the page was told that no microphone delivers; it hears again once one does.
  bool unavailable = false;
  for (;;) {
    if (shutting_down->load(std::memory_order_acquire)) {
      log()->info("[MIC] Shutting down flag detected, stopping mic capture");
      stop_clock->mark();
      return std::nullopt;
    }
    if (!is_recording->load()) {
      log()->info("[MIC] Recording stopped, exiting mic capture");
      stop_clock->mark();
      return std::nullopt;
    }
    REQUEST_REINIT_MIC.store(false);
    log()->info("[AUDIO] ============================================");
    log()->info("[AUDIO] Starting new capture session");
    log()->info("[AUDIO] ============================================");
    std::unique_ptr<platform::InputStream> stream;
    std::shared_ptr<StreamCut> cut;
    std::string device_name;
    try {
      list_devices(*host);
      log()->info("[AUDIO] === Requested mic_device: {} ===", mic_device ? "'" + *mic_device + "'" : "(none)");
      auto dev = choose_device(*host, mic_device);
      const auto cfg = dev->default_input_config();
      device_name = dev->name().value_or("<unknown>");
      log()->info("[AUDIO] mic device=\"{}\" rate={} ch={}", device_name, cfg.sample_rate, cfg.channels);
      // At 48 kHz the callback sends to the mixer itself: a thread of its own would only pass the
      // blocks on, and wake once more for each.
      blocks::BlockSender to = mic;
      if (cfg.sample_rate != 48000) {
        auto [cb_tx, cb_rx] = runtime::channel<blocks::Block>(kCallbackQueue);
        std::thread(mic_resampler, std::move(cb_rx), mic, cfg.sample_rate).detach();
        to = std::move(cb_tx);
      }
      if (cfg.format == platform::SampleFormat::Other) throw core::Error("Unsupported mic sample format");
      cut = std::make_shared<StreamCut>(stop_clock);
      auto data = [cut, tx = std::move(to), ch = cfg.channels, rate = cfg.sample_rate](
                      const platform::InputData& in) mutable { handle_input(in, ch, rate, *cut, tx); };
      auto error = [](const std::string& e) {
        log()->error("Mic error: {}", e);
        REQUEST_REINIT_MIC.store(true);
        wake_capture();
      };
      stream = dev->build_input_stream(cfg, std::move(data), std::move(error));
      stream->play();
      log()->info("[AUDIO] Mic stream started successfully, waiting for audio data...");
    } catch (const std::exception& e) {
      // System audio does not depend on the microphone: a recording whose microphone cannot be
      // opened still captures the computer's sound.
      if (first_pass) start_system_audio();
      stream.reset();
      // The microphone may come back (plugged in again, a new default source): the capture waits
      // for it instead of leaving the rest of the recording silent, and the page is told.
      if (!unavailable) {
        unavailable = true;
        log()->error("[AUDIO] No microphone can be opened ({}); recording without it until one is available", e.what());
        app->emit("microphone-unavailable", core::json{{"error", e.what()}});
        if (no_microphone) no_microphone->set();
      }
      if (wait_for_microphone(*host, is_recording, shutting_down, mic, speaker, *stop_clock) == Wait::End)
        return std::nullopt;
      continue;
    }
    if (first_pass) start_system_audio();
    if (unavailable) {
      unavailable = false;
      log()->info("[AUDIO] Microphone capture is back on '{}'", device_name);
      app->emit("microphone-restored", core::json{{"device", device_name}});
    }
    // Sleeps until the recording ends or the microphone is to be rebuilt (both wake it); the
    // flags and the channels are also looked at every 500 ms.
    for (;;) {
      wait_capture_for(std::chrono::milliseconds(500), [&] {
        return shutting_down->load(std::memory_order_acquire) || !is_recording->load() || REQUEST_REINIT_MIC.load();
      });
      if (shutting_down->load(std::memory_order_acquire) || !is_recording->load()) {
        log()->info("[AUDIO] Capture thread detected shutdown or stop, exiting");
        // What the microphone captured until the stop is still on its way from the sound server.
        stop_clock->mark();
        cut->wait_done(kStopDrainLimit);
        return std::nullopt;
      }
      if (REQUEST_REINIT_MIC.exchange(false)) {
        log()->info("[AUDIO] Microphone reinit requested; rebuilding stream");
        stream.reset();
        log()->info("[AUDIO] Restarting microphone capture after device change or stream error");
        break;
      }
      if (mic.is_closed() && speaker.is_closed()) return std::nullopt;
    }
  }
}

}  // namespace audio::capture
