// The fixed tables and text rules of meeting detection: the meeting applications, the browser
// words, the UDP ports of the meeting platforms, the meeting-address rules and the window-title
// rules. Pure functions over text, shared by the probes and their tests.
#pragma once

// A browser's front-tab address has no Linux facility: the advanced probe decides on the Zoom and
// Teams window titles alone; the address rules (`match_meeting_url`) are kept and tested.

#include "core/text.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace meeting_detector {

struct MeetingApp {
  const char* pattern;  // matched, lower-cased, as a substring of a lower-cased process name
  const char* display_name;
  // Further patterns, matched the same way: the names the application's Linux clients run under
  // where the first pattern does not cover them.
  std::vector<const char*> linux_names = {};

  bool matches(std::string_view lower_name) const;
};

// The Zoom client's process name on Linux (its binary is /opt/zoom/zoom).
inline constexpr const char* kZoomProcess = "zoom";
inline constexpr const char* kTeamsProcess = "Microsoft Teams";
// The Teams client most Linux users run (an Electron wrapper of the web app).
inline constexpr const char* kTeamsLinuxProcess = "teams-for-linux";

// The ten meeting applications, in table order.
const std::vector<MeetingApp>& meeting_apps();
// The browser words: the four of every platform, then the names of Linux browsers that hold
// none of them.
const std::vector<const char*>& browser_words();

struct PlatformPorts {
  const char* platform;
  std::vector<std::uint16_t> ports;
};
// The five platforms with their UDP media ports; an earlier row wins a shared port.
const std::vector<PlatformPorts>& platform_ports();

// Full Unicode lower-casing of UTF-8 text (invalid bytes are kept as they are).
std::string lower(std::string_view text);

// The display name of the first meeting application that `process_name` matches.
std::optional<std::string> match_meeting_app(std::string_view process_name);
// Whether the lower-cased name contains a browser word.
bool is_browser(std::string_view process_name);

// The platform of a browser's front-tab address (trimmed by the caller), by the eight address
// rules in order; none when no rule holds.
std::optional<std::string> match_meeting_url(std::string_view url);

// The window-title rules: `titles` is every title of the client's windows joined by ", ".
bool zoom_titles_show_meeting(std::string_view titles);
bool teams_titles_show_meeting(std::string_view titles);

// `url` without its query and fragment, for log lines: a meeting address's query often holds
// its passcode.
std::string without_query(std::string_view url);

// White space trimmed at both ends.
using core::text::trim;

}  // namespace meeting_detector
