// The recording's mixer task.
#pragma once

#include "audio/blocks/blocks.h"
#include "core/app.h"
#include "runtime/runtime.h"
#include "runtime/sync.h"

namespace audio::mixer {

namespace mix_and_process_audio_counters {
inline std::atomic<std::uint64_t> EMIT_COUNT{0};
}

struct MixerInputs {
  blocks::BlockReceiver mic, speaker;
  blocks::BlockSender save_mixed, process_mic, process_speaker;
  runtime::WatchReceiver<bool> mic_muted, speaker_muted, paused;
};

// Mixes one block per 20 ms tick of its clock until both inputs are disconnected. It wakes when
// audio or a mute or pause command arrives (or when levels are due without audio) and mixes the
// ticks that have fallen since, each with the flags that held at its own time.
runtime::Awaitable<void> mix_and_process_audio(MixerInputs io, core::AppHandle app, runtime::TimePoint start,
                                               runtime::Duration tick = std::chrono::milliseconds(20));

}  // namespace audio::mixer
