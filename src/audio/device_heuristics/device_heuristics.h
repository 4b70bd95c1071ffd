// Choice of a microphone when none was requested: with the lid closed (no built-in display
// active), an external or at least non-built-in microphone; otherwise the system default. Also
// the UIDs of the default devices, which the route and device watchers compare.
#pragma once

#include "audio/platform/audio_platform.h"

#include <optional>
#include <string>

namespace audio::device_heuristics {

// Full Unicode lower-casing of UTF-8 text.
std::string to_lower(const std::string& s);

bool is_builtin_mic(const std::string& name);
bool is_external_mic(const std::string& name);

// The name of the microphone to use, or nothing for the system default input.
std::optional<std::string> get_best_input_device(platform::Host& host);
std::optional<std::string> get_best_input_device();

// UIDs of the current default input and output devices; "unknown" on every failure.
std::string default_input_uid();
std::string default_output_uid();

}  // namespace audio::device_heuristics
