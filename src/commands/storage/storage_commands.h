// The storage settings commands: keep audio files, auto-delete on/off and its number of days. Each
// setter writes the state's mirror and "settings.json" together.
#pragma once

#include "dispatch/dispatch.h"

namespace commands::storage {

dispatch::CommandTable storage_commands();

}  // namespace commands::storage
