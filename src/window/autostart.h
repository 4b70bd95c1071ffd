// Launch at login: the XDG autostart entry that starts the program with "--minimized" when the
// user logs in.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace window::autostart {

inline constexpr const char* kEntryName = "com.ostrel.recorder.desktop";

// $XDG_CONFIG_HOME/autostart/<entry>, else ~/.config/autostart/<entry>. Throws core::Error.
std::filesystem::path entry_path();
// The Exec value for `program` with "--minimized": the path quoted and escaped as desktop entries
// require. Throws core::Error for a path that an entry cannot hold (a line break).
std::string exec_line(const std::string& program);
// The entry's text for `program`.
std::string entry_text(const std::string& program);

// Writes the entry atomically for this program (/proc/self/exe). Throws core::Error.
void enable();
// Removes the entry; a missing entry is fine. Throws core::Error.
void disable();
// Whether an entry's text starts the program: "Hidden=true" or "X-GNOME-Autostart-enabled=false"
// in its [Desktop Entry] group turn it off, as desktop sessions read them.
bool entry_enabled(std::string_view text);
// An entry exists and is not turned off. Throws core::Error when it cannot be read.
bool is_enabled();

}  // namespace window::autostart
