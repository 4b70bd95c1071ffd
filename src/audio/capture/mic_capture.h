// The microphone capture thread: device choice, the input stream, its callbacks, the mic
// resampler thread and the rebuild on a stream error or route change.
#pragma once

// A microphone that cannot be opened (none at the start, or unplugged mid-recording) does not end
// the capture thread: the page gets "microphone-unavailable" {"error"}, the thread waits for a
// route change or a change of the input devices present, opens the microphone again and sends
// "microphone-restored" {"device"}; system audio goes on meanwhile. The bar shows it. The first
// time it happens `no_microphone` is set, so that the mixer's clock starts without waiting for it.

#include "audio/blocks/blocks.h"
#include "audio/capture/stop_cut.h"
#include "audio/platform/audio_platform.h"
#include "core/app.h"

#include <optional>
#include <string>

namespace audio::capture {

namespace capture_counters {
inline std::atomic<std::uint64_t> RESAMPLER_COUNT{0};
}

// The body of the recording's capture thread; returns the error that ended it, if any.
std::optional<std::string> start_audio_capture_thread(blocks::BlockSender mic, blocks::BlockSender speaker,
                                                      blocks::Flag is_recording, std::optional<std::string> mic_device,
                                                      core::AppHandle app, blocks::Flag shutting_down,
                                                      std::shared_ptr<runtime::Event> no_microphone = nullptr);

// The data callback's work for one buffer: downmix to mono what `cut` keeps of it (a buffer at
// `rate`) and offer it to `to`; counts drops.
void handle_input(const platform::InputData& in, std::uint16_t channels, std::uint32_t rate, StreamCut& cut,
                  blocks::BlockSender& to);

}  // namespace audio::capture
