#include "commands/device_monitor/device_monitor_commands.h"

#include "audio/device_monitor/device_monitor.h"
#include "audio/platform/existing_host.h"
#include "core/log.h"
#include "dispatch/dispatch.h"

#include <chrono>
#include <functional>
#include <future>
#include <system_error>
#include <thread>

namespace commands::device_monitor {

namespace platform = ::audio::platform;
using ::audio::device_monitor::AudioDeviceChangeEvent;
using ::audio::device_monitor::current_output;
using ::audio::device_monitor::start_device_monitor;
using ::audio::device_monitor::stop_device_monitor;
using ::audio::device_monitor::to_json;

namespace {

const auto& log() { return core::module_logger<"audio::device_monitor">(); }

dispatch::AsyncBody list_audio_devices_command(const dispatch::Args&) {
  return []() -> runtime::Awaitable<core::json> {
    auto list = audio::list_audio_devices(*platform::default_host());
    core::json out = core::json::array();
    for (const auto& dev : list) out.push_back(audio::to_json(dev));
    co_return out;
  };
}

// The two synchronous commands run on the main thread, which must never wait for the sound
// server: they use the host only once it exists and leave making it (which connects) to a thread
// of their own.
void on_own_thread(std::function<void()> fn) {
  try {
    std::thread(std::move(fn)).detach();
  } catch (const std::system_error& e) {
    throw core::Error(std::string("Cannot start a thread: ") + e.what());
  }
}

// How long the first call waits for the host it has started to make: a sound server on this
// machine answers in milliseconds; one that does not answer costs the main thread no more.
constexpr auto kFirstConnectWait = std::chrono::milliseconds(250);

dispatch::SyncBody get_current_audio_output_command(const dispatch::Args&) {
  return [] {
    auto host = platform::existing_default_host();
    if (!host) {
      // Not connected yet: the host is made on a thread of its own, and the call answers from it
      // when it is ready within the short wait, else as if there were no output device.
      auto made = std::make_shared<std::promise<void>>();
      auto ready = made->get_future();
      on_own_thread([made] {
        try {
          platform::default_host();
        } catch (...) {
        }
        made->set_value();
      });
      if (ready.wait_for(kFirstConnectWait) == std::future_status::ready) host = platform::existing_default_host();
    }
    if (host) return to_json(current_output(*host));
    return to_json(AudioDeviceChangeEvent{"unknown", "Unknown Device", "unknown"});
  };
}

dispatch::SyncBody start_audio_device_monitor_command(const dispatch::Args& a) {
  auto app = a.app();
  return [app] {
    if (auto host = platform::existing_default_host()) {
      start_device_monitor(app, host);
    } else {
      std::weak_ptr<core::App> weak = app;
      on_own_thread([weak] {
        auto host = platform::default_host();
        if (auto app = weak.lock()) {
          try {
            start_device_monitor(app, host);
          } catch (const std::exception& e) {
            log()->error("[DeviceMonitor] {}", e.what());
          }
        }
      });
    }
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
