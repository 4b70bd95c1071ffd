// The assistant's commands: the language-model catalogue and downloads, the runner's status, the
// switch, the generation commands and the chat history.
#pragma once

#include "dispatch/dispatch.h"

namespace commands::llm {

inline constexpr const char* kDownloadProgressEvent = "llm-download-progress";
inline constexpr const char* kCompleteEvent = "llm-complete";

dispatch::CommandTable llm_commands();

}  // namespace commands::llm
