/*
 * Decides by substring search whether a process name, an address or a window title belongs to a
 * meeting. Process names are lower-cased with lower() before they are compared, whereas addresses
 * and Zoom titles are searched exactly as given. The tables are built on first use and never
 * changed afterwards, so references to them stay good. Order carries meaning: match_meeting_app()
 * and match_meeting_url() answer with the first row or rule that fits.
 */
#include "meeting_detector/rules.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace meeting_detector {

namespace {

bool has(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Folds over the parts with ||, so the search stops at the first one found.
template <class... P>
bool has_any(std::string_view s, P... parts) {
  return (has(s, parts) || ...);
}

}  // namespace

const std::vector<MeetingApp>& meeting_apps() {
  static const std::vector<MeetingApp> apps = {
      {kZoomProcess, "Zoom"},
      {kTeamsProcess, "Microsoft Teams", {kTeamsLinuxProcess}},
      {"Slack", "Slack"},       {"Discord", "Discord"},
      // Webex for Linux runs as CiscoCollabHost.
      {"Webex", "Webex", {"CiscoCollabHost"}},
      {"FaceTime", "FaceTime"},
      {"Skype", "Skype"},       {"GoTo Meeting", "GoTo Meeting"},
      {"BlueJeans", "BlueJeans"}, {"Around", "Around"},
  };
  return apps;
}

// is_browser() lower-cases only the process name, so a word added here must be in lower case or it
// can never match.
const std::vector<const char*>& browser_words() {
  // Debian's Chromium runs as "chromium", Vivaldi as "vivaldi-bin"; "firefox-esr" and "msedge"
  // hold a word of the four already.
  static const std::vector<const char*> words = {"chrome", "safari", "firefox", "edge",
                                                 "chromium", "brave", "vivaldi", "opera"};
  return words;
}

const std::vector<PlatformPorts>& platform_ports() {
  static const std::vector<PlatformPorts> rows = {
      {"Zoom", {8801, 8802, 8803, 3478, 3479, 19302, 19303}},
      {"Microsoft Teams", {3478, 3479, 3480, 3481}},
      {"Google Meet", {19302, 19303, 19304, 19305, 19306, 19307, 19308, 19309}},
      {"Webex", {9000, 5004, 5060}},
      {"Slack", {22466}},
  };
  return rows;
}

std::string lower(std::string_view text) {
  // Pure ASCII text, the common case for process names, skips the conversion to UTF-16 and back.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return core::text::ascii_lower(text);
  }
  std::string out;
  // The root locale keeps the result independent of the user's language; under Turkish rules "I"
  // would not become "i".
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// The caller must pass a name already lowered; only the patterns are lowered here. "Microsoft
// Teams" is thus found in "microsoft teams", but not in "Microsoft Teams".
bool MeetingApp::matches(std::string_view lower_name) const {
  if (has(lower_name, lower(pattern))) return true;
  return std::any_of(linux_names.begin(), linux_names.end(), [&](const char* p) { return has(lower_name, lower(p)); });
}

std::optional<std::string> match_meeting_app(std::string_view process_name) {
  auto name = lower(process_name);
  for (const auto& app : meeting_apps())
    if (app.matches(name)) return std::string(app.display_name);
  return std::nullopt;
}

bool is_browser(std::string_view process_name) {
  auto name = lower(process_name);
  for (const char* w : browser_words())
    if (has(name, w)) return true;
  return false;
}

std::optional<std::string> match_meeting_url(std::string_view u) {
  // Meeting codes look like "abc-defg-hij", so a hyphen is required; it may stand anywhere in the
  // address, which is why the landing and error pages are excluded by name.
  if (has(u, "meet.google.com/") && has(u, "-") && !has_any(u, "/landing", "/whoops")) return "Google Meet";
  // The host alone is not enough: a path of a meeting is needed too, so the platform's ordinary
  // web pages give no hit.
  if (has(u, "zoom.us/") && has_any(u, "/j/", "/wc/", "/my/")) return "Zoom";
  if (has_any(u, "teams.microsoft.com/", "teams.live.com/") && has_any(u, "/meet/", "/l/meetup-join/"))
    return "Microsoft Teams";
  if (has(u, "webex.com/") && has_any(u, "/meet/", "/join/", "/m/")) return "WebEx";
  if (has_any(u, "cal.com/video/", "cal.link/")) return "Cal.com";
  if (has(u, "whereby.com/") && !has(u, "/user")) return "Whereby";
  if (has_any(u, "meet.jit.si/", "8x8.vc/")) return "Jitsi Meet";
  if (has(u, "meet.around.co/")) return "Around";
  return std::nullopt;
}

bool zoom_titles_show_meeting(std::string_view titles) {
  // Case counts here, unlike in the Teams rule: "Zoom Meeting" fits, "zoom meeting" does not.
  return has_any(titles, "Meeting", "Webinar", "Personal Meeting Room");
}

// Lowered first, so "Call with Anna" and "Incoming call" both fit.
bool teams_titles_show_meeting(std::string_view titles) {
  auto t = lower(titles);
  return has_any(t, "meeting", "call");
}

// Cuts at whichever of the two marks comes first: "/j/123?pwd=x#y" leaves "/j/123". Without
// either, find_first_of gives npos and the whole text is kept.
std::string without_query(std::string_view url) { return std::string(url.substr(0, url.find_first_of("?#"))); }

}  // namespace meeting_detector
