// Speech-model commands: the catalogue, the installed files, downloads with progress events, the
// active model, deletion, and converted models fetched through a Python interpreter.
#pragma once

#include "dispatch/dispatch.h"

namespace commands::models {

inline constexpr const char* kProgressEvent = "model-download-progress";

dispatch::CommandTable model_commands();

}  // namespace commands::models
