/*
 * Lists the audio devices and reports changes of the default output to the app. A start registers
 * a listener on the host; each change then makes the callback read the current output, classify it
 * by name and emit the event. `register_m` serialises starts and stops, while `handle_m` covers
 * the handles for short moments and is taken second where both are held. The callback takes
 * `handle_m` alone.
 */
#include "audio/device_monitor/device_monitor.h"

#include "audio/device_heuristics/device_heuristics.h"
#include "core/log.h"

#include <atomic>
#include <functional>
#include <mutex>

namespace audio::device_monitor {

core::json to_json(const AudioDevice& d) {
  return {{"id", d.id}, {"name", d.name}, {"is_default", d.is_default}, {"device_type", d.device_type}};
}

std::vector<AudioDevice> list_audio_devices(platform::Host& host) {
  std::vector<AudioDevice> out;
  // A device that supports both directions is listed twice, once by each pass. The name doubles as
  // the id. Each pass catches its own error, so failing inputs do not prevent the outputs from
  // being listed.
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


namespace {

const auto& log() { return core::module_logger<"audio::device_monitor">(); }

std::atomic<bool> LISTENER_REGISTERED{false};
// One registration or removal at a time: a start may also come from a thread of its own.
std::mutex register_m;
// Guards `APP_HANDLE` between start or stop and the callback, which therefore never waits for a
// whole registration.
std::mutex handle_m;
std::shared_ptr<core::App> APP_HANDLE;
std::shared_ptr<platform::Host> monitor_host;
std::uint64_t listener_id = 0;

// Holds the host weakly because the host is given this listener: a strong pointer stored there
// would keep the host alive through itself.
void device_change_callback(std::weak_ptr<platform::Host> wh) noexcept {
  try {
    auto host = wh.lock();
    if (!host) return;
    log()->info("[DeviceMonitor] Default output device changed!");
    const auto ev = current_output(*host);
    log()->info("[DeviceMonitor] New device: {} ({}) - type: {}", ev.device_name, ev.device_id, ev.device_type);
    std::shared_ptr<core::App> app;
    {
      // The handle is copied and the lock released before emitting, so the app outlives a
      // concurrent stop and `handle_m` is not held during the send.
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
  // The first match wins, so the order matters: "USB Headphones" is "headphones", and "Bluetooth
  // Speaker" is "bluetooth", not "speakers".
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
  // Id 0 counts as no device. A device with an id but no readable name keeps its id and gets the
  // placeholder name.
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
    // Set before the listener is added, since a change may be reported before the add call
    // returns.
    std::lock_guard l(handle_m);
    APP_HANDLE = std::move(app);
  }
  std::weak_ptr<platform::Host> wh = host;
  std::uint64_t id = 0;
  const int status = host->add_default_output_listener([wh] { device_change_callback(wh); }, id);
  if (status != 0) {
    // The registered flag is still false here, so a later start can try again.
    log()->error("[DeviceMonitor] Failed to add listener: {}", status);
    throw core::Error("Failed to add device listener: " + std::to_string(status));
  }
  {
    std::lock_guard l(handle_m);
    // This strong reference keeps the host alive while monitoring, and lets the stop remove the
    // listener from the same host.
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
  // Called without `handle_m`, so a callback that needs that lock can finish even if the removal
  // waits for it. `listener_id` is stable here because `register_m` is held.
  if (host) host->remove_default_output_listener(listener_id);
  LISTENER_REGISTERED.store(false);
  log()->info("[DeviceMonitor] Stopped monitoring");
}

bool is_monitoring() { return LISTENER_REGISTERED.load(); }

}  // namespace audio::device_monitor
