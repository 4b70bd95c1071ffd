// The application's version, as the built-in configuration gives it.
#pragma once

namespace core {

inline constexpr const char* kAppVersion = "0.1.38";

}  // namespace core
