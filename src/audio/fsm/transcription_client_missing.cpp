// This build has no streaming transcription client: the recording runs without live transcription.
#include "audio/fsm/transcription_client.h"
#include "core/error.h"

namespace audio::fsm {

runtime::Awaitable<void> connect_to_transcription_server(core::AppHandle, BlockReceiver, BlockReceiver) {
  throw core::Error("transcription client not available in this build");
  co_return;
}

}  // namespace audio::fsm
