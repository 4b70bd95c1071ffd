// Speech-model commands: the catalogue, the installed files, downloads with progress events, the
// active model, deletion, and converted models fetched through a Python interpreter.
#pragma once

#include "dispatch/dispatch.h"

namespace commands::models {

inline constexpr const char* kProgressEvent = "model-download-progress";

void register_models_commands(dispatch::Dispatcher& d);

}  // namespace commands::models
