#include "calendar/calendar.h"

#include <algorithm>

namespace calendar {

namespace {

// One code point of UTF-8 text at `i`: its value and its length in bytes. A byte that starts no
// well-formed sequence counts as one unit of its own that matches nothing.
struct CodePoint {
  char32_t value;
  std::size_t length;
};

constexpr char32_t kInvalid = 0xFFFFFFFF;

CodePoint decode_at(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
  if (n == 0 || b > 0xF4 || i + n > s.size()) return {kInvalid, 1};
  char32_t cp = b & (0xFF >> (n + 1));
  for (std::size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {kInvalid, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, n};
}

// The lower-case mapping of one code point, as far as ASCII patterns can observe it: ASCII
// letters fold to lower case; KELVIN SIGN (U+212A) folds to "k"; LATIN CAPITAL LETTER I WITH DOT
// ABOVE (U+0130) folds to "i" followed by U+0307. Every other code point folds to something that
// is not ASCII, so it is kept as it is and never equals a pattern character.
void fold(char32_t cp, std::size_t origin, std::vector<std::pair<char32_t, std::size_t>>& out) {
  if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
  else if (cp == 0x212A) cp = 'k';
  else if (cp == 0x0130) {
    out.emplace_back('i', origin);
    cp = 0x0307;
  }
  out.emplace_back(cp, origin);
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool contains_any_pattern(std::string_view text) {
  const auto& patterns = meeting_link_patterns();
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](std::string_view p) { return find_ignoring_case(text, p) != std::string_view::npos; });
}

// The link that pattern `pattern` yields in `text`, if any.
std::optional<std::string> link_for(std::string_view text, std::string_view pattern) {
  std::size_t at = find_ignoring_case(text, pattern);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t http = text.substr(0, at).rfind("http");
  std::size_t start = http == std::string_view::npos ? 0 : http;
  std::size_t end = start;
  while (end < text.size()) {
    auto cp = decode_at(text, end);
    if (cp.value == ')' || cp.value == '>' || cp.value == ']' || is_unicode_space(cp.value)) break;
    end += cp.length;
  }
  std::string_view candidate = text.substr(start, end - start);
  if (candidate.empty() || !candidate.starts_with("http")) return std::nullopt;
  return std::string(candidate);
}

}  // namespace

const std::vector<std::string_view>& meeting_link_patterns() {
  static const std::vector<std::string_view> patterns = {
      "zoom.us/j/",
      "zoom.us/my/",
      "zoom.us/w/",
      "meet.google.com/",
      "teams.microsoft.com/l/meetup-join",
      "teams.microsoft.com/meet/",
      "teams.live.com/meet/",
      "webex.com/meet/",
      "webex.com/join/",
      "gotomeeting.com/join/",
      "whereby.com/",
      "around.co/",
      "cal.com/video/",
      "chime.aws/",
      "bluejeans.com/",
      "meet.jit.si/",
      "discord.gg/",
      "discord.com/invite/",
      "slack.com/call/",
      "appear.in/",
      "daily.co/",
      "tuple.app/",
      "pop.com/",
      "gather.town/",
  };
  return patterns;
}

std::size_t find_ignoring_case(std::string_view text, std::string_view pattern) {
  if (pattern.empty()) return 0;
  // The folded text, each unit tagged with the byte offset of the code point it came from, so a
  // match is reported at its place in the original text whatever length the folding has.
  std::vector<std::pair<char32_t, std::size_t>> folded;
  folded.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto cp = decode_at(text, i);
    fold(cp.value, i, folded);
    i += cp.length;
  }
  auto it = std::search(folded.begin(), folded.end(), pattern.begin(), pattern.end(),
                        [](const auto& unit, char p) { return unit.first == static_cast<unsigned char>(p); });
  return it == folded.end() ? std::string_view::npos : it->second;
}

bool is_video_meeting(const CalendarEvent& e) {
  return contains_any_pattern(e.location.value_or("") + " " + e.notes.value_or(""));
}

std::optional<std::string> extract_meeting_url(const std::optional<std::string>& location,
                                               const std::optional<std::string>& notes) {
  for (const auto* text : {&location, &notes}) {
    if (!*text) continue;
    for (auto pattern : meeting_link_patterns())
      if (auto link = link_for(**text, pattern)) return link;
  }
  return std::nullopt;
}

std::optional<CalendarEvent> pick_current_meeting(const std::vector<CalendarEvent>& events, std::int64_t now_ms) {
  for (const auto& e : events)
    if (!e.is_all_day && e.start_time <= now_ms && e.end_time >= now_ms && is_video_meeting(e)) return e;
  return std::nullopt;
}

std::vector<CalendarEvent> pick_upcoming_meetings(std::vector<CalendarEvent> events, bool video_only) {
  std::erase_if(events, [&](const CalendarEvent& e) { return e.is_all_day || (video_only && !is_video_meeting(e)); });
  std::stable_sort(events.begin(), events.end(),
                   [](const CalendarEvent& a, const CalendarEvent& b) { return a.start_time < b.start_time; });
  return events;
}

}  // namespace calendar
