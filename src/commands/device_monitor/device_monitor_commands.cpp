#include "commands/device_monitor/device_monitor_commands.h"

#include "audio/device_monitor/device_monitor.h"
#include "audio/platform/existing_host.h"
#include "core/log.h"
#include "dispatch/dispatch.h"

#include <chrono>
#include <future>
#include <mutex>

namespace commands::device_monitor {

namespace platform = ::audio::platform;
using ::audio::device_monitor::AudioDeviceChangeEvent;
using ::audio::device_monitor::current_output;
using ::audio::device_monitor::start_device_monitor;
using ::audio::device_monitor::stop_device_monitor;
using ::audio::device_monitor::to_json;

namespace {

const auto& log() { return core::module_logger<"audio::device_monitor">(); }

// Listing may have to connect to the sound server first (up to its connection limit): that waits
// on the blocking pool, never on one of the runtime's workers.
dispatch::AsyncBody list_audio_devices_command(const dispatch::Args& a) {
  auto app = a.app();
  return [app]() -> runtime::Awaitable<core::json> {
    auto list_devices = [] { return ::audio::device_monitor::list_audio_devices(*platform::default_host()); };
    auto op = app->runtime().spawn_blocking(list_devices);
    auto list = co_await std::move(op);
    core::json out = core::json::array();
    for (const auto& dev : list) out.push_back(to_json(dev));
    co_return out;
  };
}

// The host being made on the blocking pool for the synchronous commands, which run on the main
// thread and must never wait for the sound server to connect. One is made at a time: calls while
// it connects share it rather than queue more jobs that each hold a pool thread.
std::shared_future<void> make_host_in_background(core::App& app) {
  static std::mutex m;
  static std::shared_future<void> making;
  std::lock_guard l(m);
  using namespace std::chrono_literals;
  if (making.valid() && making.wait_for(0s) != std::future_status::ready) return making;
  auto done = std::make_shared<std::promise<void>>();
  making = done->get_future().share();
  asio::post(app.runtime().blocking_pool(), [done] {
    try {
      platform::default_host();
    } catch (const std::exception& e) {
      log()->warn("[DeviceMonitor] Cannot reach the sound server: {}", e.what());
    }
    done->set_value();
  });
  return making;
}

// How long the first call waits for the host it has started to make: a sound server on this
// machine answers in milliseconds; one that does not answer costs the main thread no more.
constexpr auto kFirstConnectWait = std::chrono::milliseconds(250);

dispatch::SyncBody get_current_audio_output_command(const dispatch::Args& a) {
  auto app = a.app();
  return [app] {
    auto host = platform::existing_default_host();
    // Not connected yet: the host is made on the blocking pool, and the call answers from it when
    // it is ready within the short wait, else as if there were no output device.
    if (!host && make_host_in_background(*app).wait_for(kFirstConnectWait) == std::future_status::ready)
      host = platform::existing_default_host();
    if (host) return to_json(current_output(*host));
    return to_json(AudioDeviceChangeEvent{"unknown", "Unknown Device", "unknown"});
  };
}

dispatch::SyncBody start_audio_device_monitor_command(const dispatch::Args& a) {
  auto app = a.app();
  return [app] {
    if (auto host = platform::existing_default_host()) {
      start_device_monitor(app, host);
      return core::json(nullptr);
    }
    // The monitor starts once the host is made, on the blocking pool.
    std::weak_ptr<core::App> weak = app;
    asio::post(app->runtime().blocking_pool(), [weak] {
      auto app = weak.lock();
      if (!app) return;
      try {
        start_device_monitor(app, platform::default_host());
      } catch (const std::exception& e) {
        log()->error("[DeviceMonitor] {}", e.what());
      }
    });
    return core::json(nullptr);
  };
}

dispatch::SyncBody stop_audio_device_monitor_command(const dispatch::Args&) {
  return [] {
    stop_device_monitor();
    return core::json(nullptr);
  };
}

}  // namespace

dispatch::CommandTable device_monitor_commands() {
  return {
      dispatch::Command::async("list_audio_devices", list_audio_devices_command),
      dispatch::Command::sync("get_current_audio_output", get_current_audio_output_command),
      dispatch::Command::sync("start_audio_device_monitor", start_audio_device_monitor_command),
      dispatch::Command::sync("stop_audio_device_monitor", stop_audio_device_monitor_command),
  };
}

}  // namespace commands::device_monitor
