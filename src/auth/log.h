#pragma once
// The logger of this namespace's sources, defined once: sources compiled together in one unity
// batch would otherwise define it twice.
#include "core/log.h"

namespace auth {

inline const auto& log() { return core::module_logger<"auth">(); }

}  // namespace auth
