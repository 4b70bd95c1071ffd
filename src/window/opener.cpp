/*
 * Checks the form of an address before handing it to the desktop, and builds its own log lines and
 * refusal texts from the redacted address.
 */
#include "window/opener.h"

#include "core/error.h"
#include "core/log.h"
#include "core/text.h"
#include "net/http.h"
#include "os/process.h"

namespace window {

namespace {

const auto& opener_log() { return core::module_logger<"window">(); }

std::string scheme_of(std::string_view url) {
  const auto colon = url.find(':');
  // Lowercased so that "HTTPS:" matches too; an address without a colon gets an empty scheme and
  // is refused.
  return colon == std::string_view::npos ? "" : core::text::ascii_lower(std::string(url.substr(0, colon)));
}

}  // namespace

std::string loggable_url(const std::string& url) { return net::redact_url(url); }

bool is_web_url(std::string_view url) {
  const auto scheme = scheme_of(url);
  const auto colon = scheme.size();
  if ((scheme != "http" && scheme != "https") || url.compare(colon, 3, "://") != 0) return false;
  if (url.size() <= colon + 3 || url[colon + 3] == '/') return false;
  // Unsigned, so that bytes above 0x7f do not turn negative and count as control characters.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

void check_web_url(const std::string& url) {
  if (scheme_of(url) == "x-apple.systempreferences")
    throw core::Error("System privacy settings panes cannot be opened on Linux; open your desktop's settings to "
                      "change the permission (" + loggable_url(url) + ")");
  if (!is_web_url(url))
    throw core::Error("Refused to open '" + loggable_url(url) + "': only http and https addresses can be opened");
}

void open_web_url(const std::string& url) {
  opener_log()->info("[Browser] Opening URL: {}", loggable_url(url));
  check_web_url(url);
  try {
    os::open_with_system(url);
  } catch (const core::Error& e) {
    throw e.with_context("Failed to start xdg-open: ");
  }
}

}  // namespace window
