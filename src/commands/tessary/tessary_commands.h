// The page's commands of the bridge library: its availability and the two backend settings (an
// on-device value is accepted only while its feature is available), over the tessary loader.
#pragma once

#include "dispatch/dispatch.h"

namespace commands::tessary {

inline constexpr const char* kLlmBackendKey = "llm_backend";
inline constexpr const char* kTranscriptionBackendKey = "transcription_backend";

dispatch::CommandTable tessary_commands();

}  // namespace commands::tessary
