// Launch at login: an XDG autostart entry that starts the program with "--minimized".
#pragma once

#include <filesystem>
#include <string>

namespace dispatch {
class Dispatcher;
}

namespace commands::launch {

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
bool is_enabled();

// set_auto_launch, is_auto_launch_enabled.
void register_commands(dispatch::Dispatcher& d);

}  // namespace commands::launch
