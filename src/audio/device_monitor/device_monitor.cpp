#include "audio/device_monitor/device_monitor.h"

#include "audio/device_heuristics/device_heuristics.h"
#include "audio/platform/existing_host.h"
#include "core/log.h"
#include "dispatch/dispatch.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <system_error>
#include <thread>
#include <mutex>

namespace audio {

core::json to_json(const AudioDevice& d) {
  return {{"id", d.id}, {"name", d.name}, {"is_default", d.is_default}, {"device_type", d.device_type}};
}

std::vector<AudioDevice> list_audio_devices(platform::Host& host) {
  std::vector<AudioDevice> out;
  auto add = [&](bool input) {
    try {
      for (const auto& d : host.devices()) {
        if (input ? !d->supports_input() : !d->supports_output()) continue;
        if (auto n = d->name()) out.push_back({*n, *n, false, input ? "Input" : "Output"});
      }
    } catch (const core::Error&) {
      // A host that cannot list its devices adds none: the list holds what could be read.
    }
  };
  add(true);
  add(false);
  return out;
}

}  // namespace audio

namespace audio::device_monitor {

namespace {

const auto& log() { return core::module_logger<"audio::device_monitor">(); }

std::atomic<bool> LISTENER_REGISTERED{false};
// One registration or removal at a time: a start may also come from a thread of its own.
std::mutex register_m;
std::mutex handle_m;
std::shared_ptr<core::App> APP_HANDLE;
std::shared_ptr<platform::Host> monitor_host;
std::uint64_t listener_id = 0;

void device_change_callback(std::weak_ptr<platform::Host> wh) noexcept {
  try {
    auto host = wh.lock();
    if (!host) return;
    log()->info("[DeviceMonitor] Default output device changed!");
    const auto ev = current_output(*host);
    log()->info("[DeviceMonitor] New device: {} ({}) - type: {}", ev.device_name, ev.device_id, ev.device_type);
    std::shared_ptr<core::App> app;
    {
      std::lock_guard l(handle_m);
      app = APP_HANDLE;
    }
    if (app) app->emit("audio-device-changed", to_json(ev));
  } catch (...) {
    // A callback of the sound server must not throw; a change that cannot be read or sent is skipped.
  }
}

}  // namespace

core::json to_json(const AudioDeviceChangeEvent& e) {
  return {{"deviceId", e.device_id}, {"deviceName", e.device_name}, {"deviceType", e.device_type}};
}

std::string classify_device(const std::string& name) {
  const auto n = device_heuristics::to_lower(name);
  auto has = [&](std::initializer_list<const char*> ws) {
    for (const char* w : ws)
      if (n.find(w) != std::string::npos) return true;
    return false;
  };
  if (has({"headphone", "earpod", "earphone"})) return "headphones";
  if (has({"airpod"})) return "airpods";
  if (has({"bluetooth", "bt"})) return "bluetooth";
  if (has({"speaker", "macbook", "built-in"})) return "speakers";
  if (has({"hdmi", "displayport", "display"})) return "external_display";
  if (has({"usb", "dac"})) return "usb_audio";
  return "unknown";
}

std::pair<std::string, std::string> get_default_output_device_info(platform::Host& host) {
  const auto info = host.default_output_info();
  if (!info || info->id == 0) return {"unknown", "Unknown Device"};
  return {std::to_string(info->id), info->name.value_or("Unknown Device")};
}

AudioDeviceChangeEvent current_output(platform::Host& host) {
  auto [id, name] = get_default_output_device_info(host);
  auto type = classify_device(name);
  return {std::move(id), std::move(name), std::move(type)};
}

void start_device_monitor(core::AppHandle app, std::shared_ptr<platform::Host> host) {
  std::lock_guard registering(register_m);
  if (LISTENER_REGISTERED.load()) {
    log()->info("[DeviceMonitor] Already monitoring");
    return;
  }
  if (!host) host = platform::default_host();
  {
    std::lock_guard l(handle_m);
    APP_HANDLE = std::move(app);
  }
  std::weak_ptr<platform::Host> wh = host;
  std::uint64_t id = 0;
  const int status = host->add_default_output_listener([wh] { device_change_callback(wh); }, id);
  if (status != 0) {
    log()->error("[DeviceMonitor] Failed to add listener: {}", status);
    throw core::Error("Failed to add device listener: " + std::to_string(status));
  }
  {
    std::lock_guard l(handle_m);
    monitor_host = host;
    listener_id = id;
  }
  LISTENER_REGISTERED.store(true);
  log()->info("[DeviceMonitor] Started monitoring output device changes");
}

void stop_device_monitor() {
  std::lock_guard registering(register_m);
  if (!LISTENER_REGISTERED.load()) return;
  std::shared_ptr<platform::Host> host;
  {
    std::lock_guard l(handle_m);
    host = std::exchange(monitor_host, nullptr);
    APP_HANDLE.reset();
  }
  if (host) host->remove_default_output_listener(listener_id);
  LISTENER_REGISTERED.store(false);
  log()->info("[DeviceMonitor] Stopped monitoring");
}

bool is_monitoring() { return LISTENER_REGISTERED.load(); }

namespace {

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

}  // namespace audio::device_monitor
