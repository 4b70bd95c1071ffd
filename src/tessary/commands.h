// The page's commands of the bridge library: its availability and the two backend settings.
#pragma once

#include "dispatch/dispatch.h"

namespace tessary {

inline constexpr const char* kLlmBackendKey = "llm_backend";
inline constexpr const char* kTranscriptionBackendKey = "transcription_backend";

dispatch::CommandTable tessary_commands();

}  // namespace tessary
