/*
 * Turns calendar records into JSON and JSON back into records, and brings floating-point colours
 * down to byte triples. The to_json overloads build on one another: an event writes its attendees
 * through the attendee overload and its colour through the same helper as a calendar. The decoders
 * for attendees and events read the same keys back, so a key renamed on one side must be renamed
 * on the other.
 */
#include "calendar/calendar.h"

#include <cmath>

namespace calendar {

std::string_view status_json_name(CalendarPermissionStatus s) {
  switch (s) {
    case CalendarPermissionStatus::Granted: return "granted";
    case CalendarPermissionStatus::Denied: return "denied";
    case CalendarPermissionStatus::Restricted: return "restricted";
    // Leaves the switch for the final return, which also serves a value outside the enumerators.
    case CalendarPermissionStatus::NotDetermined: break;
  }
  return "notDetermined";
}

std::string_view status_variant_name(CalendarPermissionStatus s) {
  switch (s) {
    case CalendarPermissionStatus::Granted: return "Granted";
    case CalendarPermissionStatus::Denied: return "Denied";
    case CalendarPermissionStatus::Restricted: return "Restricted";
    case CalendarPermissionStatus::NotDetermined: break;
  }
  return "NotDetermined";
}

namespace {

json rgb_json(const Rgb& c) { return json::array({c[0], c[1], c[2]}); }

// An absent value leaves its key out of the object; it is not written as null.
template <class T>
void put_if(json& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}

// Scales 0.0-1.0 to 0-255 and cuts the fraction off instead of rounding: 0.5 gives 127.5 and so
// 127. Both range checks come before the cast, because converting a NaN or an out-of-range double
// to an integer type is undefined.
std::uint8_t component_byte(double c) {
  double v = std::trunc(c * 255.0);
  if (!(v > 0)) return 0;  // negative or NaN
  if (v >= 255) return 255;
  return static_cast<std::uint8_t>(v);
}

}  // namespace

json to_json(const Attendee& a) {
  json j = json::object();
  put_if(j, "name", a.name);
  put_if(j, "email", a.email);
  return j;
}

json to_json(const CalendarEvent& e) {
  json j = json::object();
  j["id"] = e.id;
  j["title"] = e.title;
  j["start_time"] = e.start_time;
  j["end_time"] = e.end_time;
  put_if(j, "location", e.location);
  put_if(j, "notes", e.notes);
  j["is_all_day"] = e.is_all_day;
  put_if(j, "calendar_name", e.calendar_name);
  if (e.calendar_color) j["calendar_color"] = rgb_json(*e.calendar_color);
  json attendees = json::array();
  for (const auto& a : e.attendees) attendees.push_back(to_json(a));
  j["attendees"] = std::move(attendees);
  put_if(j, "meeting_url", e.meeting_url);
  return j;
}

json to_json(const Calendar& c) {
  json j = json::object();
  j["id"] = c.id;
  j["title"] = c.title;
  j["color"] = rgb_json(c.color);
  j["is_subscribed"] = c.is_subscribed;
  j["allows_modifications"] = c.allows_modifications;
  return j;
}

json to_json(CalendarPermissionStatus s) { return std::string(status_json_name(s)); }

// Two components are read as a grey level whose second value is ignored, so {0.5, 1.0} becomes
// {127, 127, 127}. From three up, the first three are used and the rest dropped; a null pointer or
// fewer than two gives mid-grey.
Rgb color_from_components(const double* components, std::size_t count) {
  if (!components || count < 2) return {128, 128, 128};
  if (count == 2) {
    auto g = component_byte(components[0]);
    return {g, g, g};
  }
  return {component_byte(components[0]), component_byte(components[1]), component_byte(components[2])};
}

}  // namespace calendar

namespace dispatch {

calendar::Attendee Decoder<calendar::Attendee>::decode(const json& v) {
  calendar::Attendee a;
  a.name = field<std::optional<std::string>>(v, "name");
  a.email = field<std::optional<std::string>>(v, "email");
  return a;
}

calendar::Rgb Decoder<calendar::Rgb>::decode(const json& v) {
  // The type is checked before the length because size() also answers for objects: one with three
  // members would pass the length test.
  if (!v.is_array()) throw DecodeError("invalid type: " + core::describe_json(v) + ", expected an array of length 3");
  if (v.size() != 3)
    throw DecodeError("invalid length " + std::to_string(v.size()) + ", expected an array of length 3");
  return {Decoder<std::uint8_t>::decode(v[0]), Decoder<std::uint8_t>::decode(v[1]),
          Decoder<std::uint8_t>::decode(v[2])};
}

calendar::CalendarEvent Decoder<calendar::CalendarEvent>::decode(const json& v) {
  calendar::CalendarEvent e;
  e.id = field<std::string>(v, "id");
  e.title = field<std::string>(v, "title");
  e.start_time = field<std::int64_t>(v, "start_time");
  e.end_time = field<std::int64_t>(v, "end_time");
  e.location = field<std::optional<std::string>>(v, "location");
  e.notes = field<std::optional<std::string>>(v, "notes");
  e.is_all_day = field<bool>(v, "is_all_day");
  e.calendar_name = field<std::optional<std::string>>(v, "calendar_name");
  e.calendar_color = field<std::optional<calendar::Rgb>>(v, "calendar_color");
  e.attendees = field<std::vector<calendar::Attendee>>(v, "attendees");
  e.meeting_url = field<std::optional<std::string>>(v, "meeting_url");
  return e;
}

}  // namespace dispatch
