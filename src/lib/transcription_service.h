// The start of the local transcription service, provided by the transcription module.
#pragma once

#include "core/app.h"
#include "runtime/runtime.h"

#include <memory>

namespace transcription::server {

struct TranscriptionServer;

// Looks up the speech model, binds 127.0.0.1:8765 and starts serving; null when the bind fails.
runtime::Awaitable<std::shared_ptr<TranscriptionServer>> start_transcription_service(core::AppHandle app);

}  // namespace transcription::server
