#include "commands/browser/browser.h"

#include "core/error.h"
#include "core/log.h"
#include "lib/dispatch.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

extern char** environ;

namespace commands::browser {

namespace {

const auto& log() {
  static auto l = core::logger("commands::browser");
  return l;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string loggable(const std::string& url) { return url.substr(0, url.find_first_of("?#")); }

void check_url(const std::string& url) {
  const auto colon = url.find(':');
  const std::string scheme = colon == std::string::npos ? "" : lower(url.substr(0, colon));
  if (scheme == "x-apple.systempreferences")
    throw core::Error("System privacy settings panes cannot be opened on Linux; open your desktop's settings to "
                      "change the permission (" + loggable(url) + ")");
  bool ok = (scheme == "http" || scheme == "https") && url.compare(colon, 3, "://") == 0 &&
            url.size() > colon + 3 && url[colon + 3] != '/';
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) ok = false;
  if (!ok) throw core::Error("Refused to open '" + loggable(url) + "': only http and https addresses can be opened");
}

pid_t start_opener(const std::string& url) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::string prog = "xdg-open";
  std::vector<char*> argv = {prog.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, prog.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw core::Error("Failed to start xdg-open: " + std::string(std::strerror(rc)));
  // The opener is not waited for by the caller; a background reaper keeps it from lingering.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return pid;
}

void open_url(const std::string& url) {
  log()->info("[Browser] Opening URL: {}", loggable(url));
  check_url(url);
  start_opener(url);
}

void register_commands(dispatch::Dispatcher& d) {
  d.on_sync("open_url", [](const dispatch::Args& a) -> dispatch::SyncBody {
    auto url = a.get<std::string>("url");
    return [url]() -> core::json {
      open_url(url);
      return nullptr;
    };
  });
}

}  // namespace commands::browser
