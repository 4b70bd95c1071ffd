// The recording's mixer task and save task.
#pragma once

#include "audio/fsm/blocks.h"
#include "core/app.h"
#include "runtime/runtime.h"
#include "runtime/sync.h"
#include "state/session_machine.h"

#include <filesystem>

namespace audio::fsm {

namespace mix_and_process_audio_counters {
inline std::atomic<std::uint64_t> EMIT_COUNT{0};
}

struct MixerInputs {
  BlockReceiver mic, speaker;
  BlockSender save_mixed, process_mic, process_speaker;
  runtime::WatchReceiver<bool> mic_muted, speaker_muted, paused;
};

// Mixes one block per 20 ms tick of its clock until both inputs are disconnected. It wakes when
// audio or a mute or pause command arrives (or when levels are due without audio) and mixes the
// ticks that have fallen since, each with the flags that held at its own time.
runtime::Awaitable<void> mix_and_process_audio(MixerInputs io, core::AppHandle app, runtime::TimePoint start,
                                               runtime::Duration tick = std::chrono::milliseconds(20));

// Writes "mixed_audio_f32.wav" and "mixed_audio.wav" in the recording's folder until `save_mixed`
// is disconnected, then emits "recording-audio-ready". A failure (a full disk) ends it at once: it
// is logged, both files are cut to the whole samples they hold with headers that say so, the page
// gets "recording-save-failed" {"recordingId", "error", "savedSeconds"}, and it is returned.
runtime::Awaitable<std::optional<SaveFailure>> save_audio_to_wav(BlockReceiver save_mixed, std::string session_id,
                                           std::filesystem::path app_data, core::AppHandle app,
                                           std::uint64_t wav_data_limit = 0);

}  // namespace audio::fsm
