// Speech-model commands: the catalogue, the installed files, downloads with progress events, the
// active model, deletion, and converted models fetched through a Python interpreter.
#pragma once

#include "lib/dispatch.h"

namespace commands::models {

inline constexpr const char* kProgressEvent = "model-download-progress";

void register_model_commands(dispatch::Dispatcher& d);

}  // namespace commands::models
