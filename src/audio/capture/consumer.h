// The system-audio consumer: 512-sample tap blocks to 48 kHz chunks for the mixer.
#pragma once

#include "audio/blocks/blocks.h"
#include "audio/system_audio/ring.h"
#include "core/app.h"
#include "runtime/runtime.h"

namespace audio::capture {

namespace run_capture_once_counters {
inline std::atomic<std::uint64_t> POP_CT{0};
inline std::atomic<std::uint64_t> OUT48_CT{0};
}  // namespace run_capture_once_counters

// Runs until `is_recording` is false or `restart` is raised; emits "system-audio-consumer-stopped".
runtime::Awaitable<void> run_capture_once(core::AppHandle app, blocks::Flag is_recording, blocks::Flag restart,
                                          system_audio::RingReader reader, blocks::BlockSender speaker);

}  // namespace audio::capture
