/*
 * Opens a web address through the desktop's own handler. The command body calls open_url, which
 * logs the address in its redacted form, then runs check_url, and only if that does not throw
 * reaches start_opener. Refusal texts also show the address through loggable alone.
 */
#include "commands/browser/browser.h"

#include "core/error.h"
#include "core/log.h"
#include "core/text.h"
#include "dispatch/dispatch.h"
#include "net/http.h"
#include "os/process.h"

#include <vector>

namespace commands::browser {

namespace {

const auto& log() { return core::module_logger<"commands::browser">(); }

}  // namespace

std::string loggable(const std::string& url) { return net::redact_url(url); }

void check_url(const std::string& url) {
  const auto colon = url.find(':');
  const std::string scheme = colon == std::string::npos ? "" : core::text::ascii_lower(url.substr(0, colon));
  if (scheme == "x-apple.systempreferences")
    throw core::Error("System privacy settings panes cannot be opened on Linux; open your desktop's settings to "
                      "change the permission (" + loggable(url) + ")");
  bool ok = (scheme == "http" || scheme == "https") && url.compare(colon, 3, "://") == 0 &&
            url.size() > colon + 3 && url[colon + 3] != '/';
  // Unsigned, because UTF-8 bytes above 0x7f would be negative in a signed char and be refused as
  // control characters.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) ok = false;
  if (!ok) throw core::Error("Refused to open '" + loggable(url) + "': only http and https addresses can be opened");
}

pid_t start_opener(const std::string& url) {
  try {
    return os::spawn_detached_reaped({"xdg-open", url});
  } catch (const core::Error& e) {
    throw core::Error(std::string("Failed to start xdg-open: ") + e.what());
  }
}

void open_url(const std::string& url) {
  log()->info("[Browser] Opening URL: {}", loggable(url));
  check_url(url);
  start_opener(url);
}

namespace {

dispatch::SyncBody open_url_command(const dispatch::Args& a) {
  auto url = a.get<std::string>("url");
  return [url]() -> core::json {
    open_url(url);
    return nullptr;
  };
}

}  // namespace

dispatch::CommandTable browser_commands() {
  return {
      dispatch::Command::sync("open_url", open_url_command),
  };
}

}  // namespace commands::browser
