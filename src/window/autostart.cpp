/*
 * Turns launch at login on and off by writing or removing a desktop entry in the user's autostart
 * folder, and reads that entry back. enable builds the text from the path of the running program,
 * with exec_line doing the quoting; is_enabled loads the file and leaves the decision to
 * entry_enabled, which works on text alone. The file is the only state, so changes made to it by
 * other programs are seen at the next call.
 */
#include "window/autostart.h"

#include "core/error.h"
#include "core/paths.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace window::autostart {

namespace fs = std::filesystem;

namespace {

fs::path config_home() {
  const char* x = std::getenv("XDG_CONFIG_HOME");
  // An empty or relative value is treated as unset, and the same holds for HOME below.
  if (x && *x && fs::path(x).is_absolute()) return x;
  const char* home = std::getenv("HOME");
  if (home && *home && fs::path(home).is_absolute()) return fs::path(home) / ".config";
  throw core::Error("Cannot find the configuration folder: neither XDG_CONFIG_HOME nor HOME is set");
}

fs::path own_program() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw core::Error("Cannot find the program's path: " + ec.message());
  return p;
}

}  // namespace

fs::path entry_path() { return config_home() / "autostart" / kEntryName; }

std::string exec_line(const std::string& program) {
  // Argument level: inside double quotes '"', '`', '$' and '\' take a backslash. File level: the
  // string escape rule then doubles every backslash, and '%' becomes '%%' so it is no field code.
  std::string arg;
  // For the path /opt/a$b%c this loop gives /opt/a\$b%c, and the second one turns that into
  // /opt/a\\$b%%c before the quotes and the option are added.
  for (char c : program) {
    if (c == '\n' || c == '\r') throw core::Error("The program path cannot be written to an autostart entry");
    if (c == '"' || c == '`' || c == '$' || c == '\\') arg += '\\';
    arg += c;
  }
  std::string out = "\"";
  for (char c : arg) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '%')
      out += "%%";
    else
      out += c;
  }
  return out + "\" --minimized";
}

std::string entry_text(const std::string& program) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Ostrel Recorder\n"
         "Comment=Starts Ostrel Recorder at login\n"
         "Exec=" + exec_line(program) + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

void enable() { core::paths::write_file_atomic(entry_path(), entry_text(own_program().string())); }

void disable() {
  std::error_code ec;
  // Removing a file that does not exist sets no error, so turning autostart off twice succeeds.
  fs::remove(entry_path(), ec);
  if (ec) throw core::Error("Failed to remove the autostart entry: " + ec.message());
}

bool entry_enabled(std::string_view text) {
  // Only the keys of the [Desktop Entry] group count; a later value of a key wins.
  bool in_main = false, hidden = false, gnome_off = false;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    // A last line without a line break consumes the rest of the text, which ends the loop.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Any other group header switches this off again, so keys of action groups are ignored.
      in_main = line == "[Desktop Entry]";
      continue;
    }
    auto eq = line.find('=');
    if (!in_main || eq == std::string_view::npos) continue;
    auto trim = [](std::string_view s) {
      while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
      while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
      return s;
    };
    const auto key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
    // Assigned on every occurrence, so a later "Hidden=false" undoes an earlier "Hidden=true". The
    // comparison is exact and case-sensitive.
    if (key == "Hidden") hidden = value == "true";
    if (key == "X-GNOME-Autostart-enabled") gnome_off = value == "false";
  }
  return !hidden && !gnome_off;
}

bool is_enabled() {
  const auto path = entry_path();
  std::error_code ec;
  // A missing entry, or one whose status cannot be read, counts as off; an exception is kept for a
  // file that exists but cannot be opened.
  if (!fs::is_regular_file(path, ec)) return false;
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (!in && !in.eof()) throw core::Error("Failed to read the autostart entry " + path.string());
  return entry_enabled(text.str());
}

}  // namespace window::autostart
