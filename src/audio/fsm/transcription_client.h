// The live-transcription client that a recording's transcription task runs: it reads the mixer's
// two process channels until they disconnect. Built by the transcription module.
#pragma once

#include "audio/fsm/blocks.h"
#include "core/app.h"
#include "runtime/runtime.h"

namespace audio::fsm {

// Streams both inputs to the local transcription service; throws core::Error when it cannot.
runtime::Awaitable<void> connect_to_transcription_server(core::AppHandle app, BlockReceiver process_mic,
                                                         BlockReceiver process_speaker);

}  // namespace audio::fsm
