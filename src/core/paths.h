// Where the program keeps its files. The data home is $XDG_DATA_HOME, else ~/.local/share; the app
// data folder is <data home>/com.ostrel.recorder; the database folder is $APPDATA when set, else
// <data home>/ostrel-recorder; recordings live in <app data>/recordings/<recording id>/.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace core::paths {

namespace fs = std::filesystem;

inline constexpr const char* kIdentifier = "com.ostrel.recorder";
// The fixed failure text for a page-supplied recording id that is not one plain path component.
inline constexpr const char* kInvalidRecordingId = "Invalid recording id";

// Throws core::Error when neither XDG_DATA_HOME nor HOME gives an absolute folder.
fs::path data_home();
fs::path app_data_dir();
fs::path database_dir();
fs::path recordings_dir(const fs::path& app_data);

// True when metadata of `p` can be read (following links); an error reads as false.
bool path_exists(const fs::path& p);
// A path as text for the page and the logs, with bytes that are not UTF-8 replaced by U+FFFD.
std::string path_text(const fs::path& p);

// True for one plain path component: non-empty, no "/" or NUL, not "." or "..", and at most
// NAME_MAX bytes (a longer name can name no file or folder).
bool is_plain_component(std::string_view name);

// Opens `p` (open(2) flags, close-on-exec added) without blocking on a pipe or device left where a
// file is expected: the descriptor, which the caller closes; kNotRegular when `p` is not a regular
// file (nothing stays open); or -1 with errno set when it cannot be opened. `size` gets its size.
inline constexpr int kNotRegular = -2;
int open_regular(const fs::path& p, int flags, std::size_t& size);

// The program's own folders and files (app data, the database folder, recordings, models, chat
// history, settings) are the user's alone: other accounts that can enter the home folder must
// not read a meeting. Folders are created 0700 and files 0600, whatever the umask.
inline constexpr unsigned kPrivateDirMode = 0700;
inline constexpr unsigned kPrivateFileMode = 0600;

// Creates `dir` and every missing parent folder with kPrivateDirMode, as create_directories does
// otherwise (existing folders are left as they are): true when `dir` was created; `ec` set on a
// failure. The second form throws std::filesystem::filesystem_error.
bool create_private_dirs(const fs::path& dir, std::error_code& ec);
bool create_private_dirs(const fs::path& dir);

// Writes `data` to a temporary file beside `target` and renames it over `target`, so a reader sees
// either the old or the new file whole; the file is kPrivateFileMode. Creates missing parent
// folders as create_private_dirs does. Throws core::Error.
void write_file_atomic(const fs::path& target, std::string_view data);

}  // namespace core::paths
