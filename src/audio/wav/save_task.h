// The recording's save task: the mixed audio into the recording's two WAV files.
#pragma once

// A write failure of the save task (a full disk) ends it at once: both WAV files are cut to the
// whole 960-sample blocks that both hold (`audio::wav::cut_to_common_blocks`), with headers that
// say so, and the page gets "recording-save-failed" {"recordingId", "error", "savedSeconds"} (the
// bar shows it, the dashboard asks for no rating). The machine keeps the failure
// (`SessionMachine::save_failure`) so that the stop stores the kept length as the row's duration
// and a notice (`db/notices.h`, table `recording_notices`: why, kept and recorded seconds) that the
// recording's view reads with `get_recording_notice`.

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
