// The output-device monitor and device listing behind the page's four device commands
// (commands/device_monitor).
#pragma once

#include "audio/platform/audio_platform.h"
#include "core/app.h"
#include "core/json.h"

#include <string>
#include <utility>
#include <vector>

namespace audio::device_monitor {

struct AudioDevice {
  std::string id;
  std::string name;
  bool is_default = false;
  std::string device_type;  // "Input", "Output" or "Loopback"
};
core::json to_json(const AudioDevice& d);

// Inputs, then outputs, by name; devices whose name cannot be read are left out. Never fails.
std::vector<AudioDevice> list_audio_devices(platform::Host& host);


struct AudioDeviceChangeEvent {
  std::string device_id;
  std::string device_name;
  std::string device_type;
};
core::json to_json(const AudioDeviceChangeEvent& e);

std::string classify_device(const std::string& name);
// (id, name) of the default output: ("unknown", "Unknown Device") when there is none.
std::pair<std::string, std::string> get_default_output_device_info(platform::Host& host);
AudioDeviceChangeEvent current_output(platform::Host& host);

// Registers the process-wide listener on the default output (a repeat is a no-op); throws
// core::Error "Failed to add device listener: <status>".
void start_device_monitor(core::AppHandle app, std::shared_ptr<platform::Host> host = nullptr);
void stop_device_monitor();
bool is_monitoring();

}  // namespace audio::device_monitor
