// System-audio capture of a recording: the supervisor and its passes, the device watcher, the tap
// whose callback hands its audio to the mixer.
#pragma once

#include <functional>

#include "audio/blocks/blocks.h"
#include "audio/capture/stop_cut.h"
#include "audio/platform/audio_platform.h"
#include "core/app.h"

#include <string>

namespace audio::capture {

inline std::atomic<std::uint64_t> TAP_CB_CT{0};
inline std::atomic<std::uint64_t> TAP_BLK_PUSH_CT{0};
inline std::atomic<std::uint32_t> LAST_SR_IN{0};
inline std::atomic<std::uint32_t> LAST_CH_IN{0};

// What a user can check when system audio cannot be recorded: the Linux build records the
// PulseAudio monitor source of the default output.
inline constexpr const char* kSystemAudioAction =
    "Check that the PulseAudio server is running and that the default output has a monitor source "
    "(pactl list sinks short; pactl list sources short)";

// The supervisor's thread body: one pass of the tap after another, a new one after each route
// change, until the recording stops. `stop` marks the recording's stop: at a stop the tap delivers
// what it captured until then before it is released.
void system_audio_supervisor(core::AppHandle app, blocks::Flag is_recording, blocks::Flag restart,
                             blocks::BlockSender speaker, std::shared_ptr<const StopClock> stop = nullptr);
// Restarts system audio when the default output or input differs from `out`/`in`, the route read
// before the tap started, so a change while the threads are still starting is not missed.
void device_watcher(blocks::Flag is_recording, blocks::Flag restart, std::string out, std::string in);
// One pass of the tap, on the calling thread (the supervisor's producer thread). Reports a failure as "system-audio-error" and raises
// `lost`; once a later pass of the same recording delivers again, lowers it and sends
// "system-audio-restored".
void tap_producer(core::AppHandle app, const blocks::BlockSender& speaker, blocks::Flag is_recording,
                  blocks::Flag restart, blocks::Flag lost, std::shared_ptr<const StopClock> stop = nullptr);

// Creates and starts the tap of the default output, whose callback sends its audio to `speaker`
// in 0.35 s chunks at 48 kHz, until the recording stops or a restart is requested; throws
// core::Error with the failure text. `delivering` runs once, on the tap's thread, when the first
// blocks are cut.
void start_system_audio_blocks(const blocks::BlockSender& speaker, const blocks::Flag& is_recording,
                               const blocks::Flag& restart, const std::function<void()>& delivering = {},
                               std::shared_ptr<const StopClock> stop = nullptr);

// Prepares the tap with the failure texts of each step; throws core::Error.
std::unique_ptr<platform::SystemTap> create_system_audio_tap(platform::Host& host);

}  // namespace audio::capture
