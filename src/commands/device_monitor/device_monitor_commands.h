// The page's four device commands: the device list, the current output, and the output-device
// monitor's start and stop, over the audio module's device listing and monitor. The two
// synchronous ones run on the main thread and never wait for the sound server.
#pragma once

#include "dispatch/table.h"

namespace commands::device_monitor {

// list_audio_devices, get_current_audio_output, start_ and stop_audio_device_monitor.
dispatch::CommandTable device_monitor_commands();

}  // namespace commands::device_monitor
