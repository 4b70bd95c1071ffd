/*
 * Turns launch at login on or off by writing or removing one desktop entry in the user's autostart
 * folder. The file is the only state: nothing is cached, and is_enabled looks at the disk on each
 * call. To enable, the running program's path is escaped into the Exec line, placed in the entry
 * text and written in one atomic step.
 */
#include "commands/launch/launch.h"

#include "core/error.h"
#include "core/log.h"
#include "core/paths.h"
#include "lib/dispatch.h"

#include <cstdlib>

namespace commands::launch {

namespace fs = std::filesystem;

namespace {

const auto& log() {
  static auto l = core::logger("commands::launch");
  return l;
}

// An empty or relative variable is treated as unset, so the entry never lands relative to the
// working directory. The error is therefore also thrown when both are set but neither is absolute.
fs::path config_home() {
  const char* x = std::getenv("XDG_CONFIG_HOME");
  if (x && *x && fs::path(x).is_absolute()) return x;
  const char* home = std::getenv("HOME");
  if (home && *home && fs::path(home).is_absolute()) return fs::path(home) / ".config";
  throw core::Error("Cannot find the configuration folder: neither XDG_CONFIG_HOME nor HOME is set");
}

// The link names the binary that is running now, so if the program is moved later, the entry keeps
// the old path until enable runs again.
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
  for (char c : program) {
    if (c == '\n' || c == '\r') throw core::Error("The program path cannot be written to an autostart entry");
    if (c == '"' || c == '`' || c == '$' || c == '\\') arg += '\\';
    arg += c;
  }
  // This pass must follow the argument pass, because it also doubles the backslashes added there.
  // For /opt/a$b%c the first pass gives /opt/a\$b%c and this one "/opt/a\\$b%%c"; a literal
  // backslash ends up as four.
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
  fs::remove(entry_path(), ec);
  if (ec) throw core::Error("Failed to remove the autostart entry: " + ec.message());
}

bool is_enabled() {
  std::error_code ec;
  // Only the file's presence counts, not its content. With `ec` a file system error reads as
  // false, though entry_path can still throw.
  return fs::is_regular_file(entry_path(), ec);
}

void register_commands(dispatch::Dispatcher& d) {
  d.on_async("set_auto_launch", [](const dispatch::Args& a) -> dispatch::AsyncBody {
    auto on = a.get<bool>("enabled");
    return [on]() -> runtime::Awaitable<core::json> {
      if (on) {
        enable();
        log()->info("[AutoLaunch] Enabled auto-launch at login");
      } else {
        disable();
        log()->info("[AutoLaunch] Disabled auto-launch at login");
      }
      co_return nullptr;
    };
  });
  d.on_async("is_auto_launch_enabled", [](const dispatch::Args&) -> dispatch::AsyncBody {
    return []() -> runtime::Awaitable<core::json> { co_return is_enabled(); };
  });
}

}  // namespace commands::launch
