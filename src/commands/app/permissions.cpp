/*
 * Answers the permission commands by trying the resource itself. Each handler returns a coroutine
 * that hands a blocking probe to the runtime's pool and awaits the outcome. The check commands
 * answer true or false. The microphone and system-audio requests answer null, or throw the text
 * their probe brought back, while the accessibility request only logs what it found.
 */
#include "commands/app/permissions.h"

#include "audio/platform/audio_platform.h"
#include "audio/speaker/speaker_input.h"
#include "core/log.h"
#include "meeting_detector/probes.h"

#include <thread>

namespace commands::app {

namespace {

const auto& log() { return core::module_logger<"ostrel">(); }

// Opens the default input for 100 ms as float samples; empty on success or without a device.
std::optional<std::string> microphone_probe() {
  auto host = audio::platform::default_host();
  auto dev = host->default_input_device();
  if (!dev) return std::nullopt;
  audio::platform::StreamConfig cfg;
  try {
    cfg = dev->default_input_config();
  } catch (const core::Error&) {
    // An unreadable default config counts as no failure, like a missing device above. The request
    // then answers null where check_microphone_access answers false.
    return std::nullopt;
  }
  // Only the sample format is overridden; the rest of the device's default config is kept.
  cfg.format = audio::platform::SampleFormat::F32;
  try {
    auto s = dev->build_input_stream(cfg, [](const audio::platform::InputData&) {}, [](const std::string&) {});
    s->play();
    // Blocks its thread, which is why the probe is run through spawn_blocking. Samples arriving
    // meanwhile go to the empty callback, and `s` is released when the try block ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } catch (const core::Error& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

// The error text in request_system_audio_access spells out the same 5 s, so the two must change
// together.
constexpr auto kFirstSampleLimit = std::chrono::seconds(5);

using dispatch::Args;
using dispatch::AsyncBody;
using Aw = runtime::Awaitable<core::json>;

}  // namespace

// X11 has no accessibility trust: the window queries work whenever the display can be reached.
// Reaching it waits on the X server, so it runs on the blocking pool.
runtime::Awaitable<bool> x_display_reachable(core::AppHandle app) {
  auto reach = [] { return meeting_detector::x_display_reachable(); };
  auto op = app->runtime().spawn_blocking(reach);
  co_return co_await std::move(op);
}

AsyncBody check_accessibility_access(const Args& a) {
  return [app = a.app()]() -> Aw {
    const bool ok = co_await x_display_reachable(app);
    log()->info("[Accessibility] X display reachable for window queries = {}", ok);
    co_return ok;
  };
}

AsyncBody request_accessibility_access(const Args& a) {
  return [app = a.app()]() -> Aw {
    const bool ok = co_await x_display_reachable(app);
    log()->info("[Accessibility] X display reachable for window queries = {}", ok);
    log()->info("[Accessibility] Linux has no accessibility permission or settings pane; nothing was opened");
    // Null whatever `ok` was: an unreachable display shows up in the log, not as a failed command.
    co_return nullptr;
  };
}

AsyncBody check_microphone_access(const Args& a) {
  return [app = a.app()]() -> Aw {
    co_return co_await app->runtime().spawn_blocking([] {
      auto dev = audio::platform::default_host()->default_input_device();
      if (!dev) return false;
      // Reading the config is the whole test. No stream is opened, so a device can pass here and
      // still fail in request_microphone_access.
      try {
        dev->default_input_config();
        return true;
      } catch (const core::Error&) {
        return false;
      }
    });
  };
}

AsyncBody request_microphone_access(const Args& a) {
  return [app = a.app()]() -> Aw {
    auto err = co_await app->runtime().spawn_blocking(microphone_probe);
    if (err) throw core::Error(*err);
    co_return nullptr;
  };
}

AsyncBody check_system_audio_access(const Args& a) {
  return [app = a.app()]() -> Aw {
    co_return co_await app->runtime().spawn_blocking([] {
      try {
        // Creating the input is enough for the check; waiting for a sample is left to the request
        // command.
        audio::speaker::SpeakerInput::create();
        return true;
      } catch (const core::Error&) {
        return false;
      }
    });
  };
}

AsyncBody request_system_audio_access(const Args& a) {
  return [app = a.app()]() -> Aw {
    log()->info("Requesting system audio access...");
    // The job catches its own core::Error, logs the bare text and returns it, so that the
    // coroutine can wrap it in a longer message for the page.
    auto err = co_await app->runtime().spawn_blocking([]() -> std::optional<std::string> {
      try {
        auto stream = audio::speaker::SpeakerInput::create().stream();
        if (!stream.next_for(kFirstSampleLimit) && !stream.ended())
          throw core::Error("no system audio arrived within 5 s");
        log()->info("System audio access requested successfully");
        return std::nullopt;
      } catch (const core::Error& e) {
        log()->error("Failed to request system audio access: {}", e.what());
        return std::string(e.what());
      }
    });
    if (err) throw core::Error("System audio capture is not available: " + *err + " (Linux has no privacy settings pane to open)");
    co_return nullptr;
  };
}

}  // namespace commands::app
