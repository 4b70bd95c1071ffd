#pragma once
// The loggers of this module's sources, defined once: sources compiled together in one unity batch
// would otherwise define them twice. The lifecycle logs at the root of the program, as the
// recording commands did; the stop and open under the commands' module path.
#include "core/log.h"

namespace recorder {

inline const auto& log() { return core::module_logger<"ostrel">(); }
inline const auto& commands_log() { return core::module_logger<"commands::recording">(); }

}  // namespace recorder
