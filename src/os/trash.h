// The desktop's trash (the freedesktop.org trash, where file managers restore from).
#pragma once

#include <filesystem>

namespace os {

// Moves `path` (a file or a whole folder) to the user's trash. Throws core::Error with the
// system's text when it cannot.
void move_to_trash(const std::filesystem::path& path);

}  // namespace os
