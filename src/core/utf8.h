// UTF-8 checks for text that comes from files, paths and the speech engine.
#pragma once

#include <string>
#include <string_view>

namespace core::utf8 {

// True when `s` is well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool is_valid(std::string_view s);
// `s` with every byte that starts no well-formed sequence replaced by U+FFFD.
std::string to_lossy(std::string_view s);

}  // namespace core::utf8
