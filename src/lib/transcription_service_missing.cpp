// This build has no transcription service: every start reports that nothing could be bound.
#include "lib/transcription_service.h"

#include "core/log.h"

namespace transcription::server {

runtime::Awaitable<std::shared_ptr<TranscriptionServer>> start_transcription_service(core::AppHandle) {
  core::logger("transcription::server")->warn("The transcription service is not available in this build");
  co_return nullptr;
}

}  // namespace transcription::server
