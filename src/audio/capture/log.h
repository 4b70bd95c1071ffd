#pragma once
// The loggers of this namespace's sources, each defined once: sources compiled together in one
// unity batch would otherwise define them twice. The microphone capture and the system-audio
// consumer log under the recording session's name, like the rest of the recording's audio path;
// the system-audio capture under its own.
#include "core/log.h"

namespace audio::capture {

inline const auto& log() { return core::module_logger<"audio::fsm">(); }
inline const auto& system_audio_log() { return core::module_logger<"audio::capture">(); }

}  // namespace audio::capture
