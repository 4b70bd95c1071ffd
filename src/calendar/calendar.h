// Calendar records as the page receives them, the meeting-link rules and the choice of the current
// and upcoming meetings. The records come from the iCalendar files read by calendar/ics.h.
#pragma once

#include "core/json.h"
#include "dispatch/decode.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace calendar {

using core::json;
using Rgb = std::array<std::uint8_t, 3>;

struct Attendee {
  std::optional<std::string> name;
  std::optional<std::string> email;
  bool operator==(const Attendee&) const = default;
};

struct CalendarEvent {
  std::string id;
  std::string title;
  std::int64_t start_time = 0;  // milliseconds since 1970 (UTC)
  std::int64_t end_time = 0;
  std::optional<std::string> location;
  std::optional<std::string> notes;
  bool is_all_day = false;
  std::optional<std::string> calendar_name;
  std::optional<Rgb> calendar_color;
  std::vector<Attendee> attendees;
  std::optional<std::string> meeting_url;
  bool operator==(const CalendarEvent&) const = default;
};

struct Calendar {
  std::string id;
  std::string title;
  Rgb color{128, 128, 128};
  bool is_subscribed = false;
  bool allows_modifications = false;
  bool operator==(const Calendar&) const = default;
};

enum class CalendarPermissionStatus { Granted, Denied, Restricted, NotDetermined };

// "granted", "denied", "restricted", "notDetermined".
std::string_view status_json_name(CalendarPermissionStatus s);
// "Granted", "Denied", "Restricted", "NotDetermined", as log lines print it.
std::string_view status_variant_name(CalendarPermissionStatus s);

// JSON forms written to the page: absent optional fields are left out, never written as null.
json to_json(const Attendee& a);
json to_json(const CalendarEvent& e);
json to_json(const Calendar& c);
json to_json(CalendarPermissionStatus s);

// The colour rule: `components` (may be null) of a calendar colour with `count` entries, each
// 0.0-1.0. Fewer than two, or none: grey [128, 128, 128]; two (grey and alpha): the first for all
// three; three or more: the first three. Each is multiplied by 255, truncated and clamped to
// 0-255 (NaN gives 0).
Rgb color_from_components(const double* components, std::size_t count);

// The meeting-link patterns in table order: host followed by path, lower case ASCII.
const std::vector<std::string_view>& meeting_link_patterns();

// True when any pattern occurs in location + " " + notes, ignoring case.
bool is_video_meeting(const CalendarEvent& e);

// The meeting link of an event: the location is examined first, then the notes; within each text
// the patterns are tried in table order and the first that yields a link wins.
std::optional<std::string> extract_meeting_url(const std::optional<std::string>& location,
                                               const std::optional<std::string>& notes);

// Byte offset of the first occurrence of the lower-case ASCII `pattern` in `text` compared under
// Unicode lower-case mapping, as a position in `text` itself; npos when there is none.
std::size_t find_ignoring_case(std::string_view text, std::string_view pattern);

// The first event (in the given order) that is not all-day, in progress at `now_ms` (both bounds
// inclusive) and a video meeting.
std::optional<CalendarEvent> pick_current_meeting(const std::vector<CalendarEvent>& events, std::int64_t now_ms);

// Drops all-day events, and events that are no video meeting when `video_only`, then sorts the
// rest by start, keeping the given order among equal starts.
std::vector<CalendarEvent> pick_upcoming_meetings(std::vector<CalendarEvent> events, bool video_only);

}  // namespace calendar

namespace dispatch {

// The page's event record: id, title, start_time, end_time, is_all_day and attendees are
// required; the other fields may be missing or null; unknown keys are ignored.
template <>
struct Decoder<calendar::Attendee> {
  static calendar::Attendee decode(const json& v);
};
template <>
struct Decoder<calendar::CalendarEvent> {
  static calendar::CalendarEvent decode(const json& v);
};
// Exactly three integers 0-255.
template <>
struct Decoder<calendar::Rgb> {
  static calendar::Rgb decode(const json& v);
};

}  // namespace dispatch
