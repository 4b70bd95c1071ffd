// The recording's save task: the mixed audio into the recording's two WAV files.
#pragma once

#include "audio/blocks/blocks.h"
#include "core/app.h"
#include "runtime/runtime.h"
#include "state/session_machine.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace audio::wav {

// Writes "mixed_audio_f32.wav" and "mixed_audio.wav" in the recording's folder until `save_mixed`
// is disconnected, then emits "recording-audio-ready". A failure (a full disk) ends it at once: it
// is logged, both files are cut to the whole samples they hold with headers that say so, the page
// gets "recording-save-failed" {"recordingId", "error", "savedSeconds"}, and it is returned.
runtime::Awaitable<std::optional<state::SaveFailure>> save_audio_to_wav(blocks::BlockReceiver save_mixed,
                                                                        std::string session_id,
                                                                        std::filesystem::path app_data,
                                                                        core::AppHandle app,
                                                                        std::uint64_t wav_data_limit = 0);

}  // namespace audio::wav
