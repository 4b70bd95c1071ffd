#include "calendar/ics.h"

#include "core/log.h"
#include "core/utf8.h"

#include <libical/ical.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

namespace calendar::ics {

namespace fs = std::filesystem;

namespace {

const auto& log() { return core::module_logger<"calendar">(); }

// libical keeps process-wide state (its time zone cache, its error state): one read at a time.
std::mutex& ical_mutex() {
  static std::mutex m;
  return m;
}

// Occurrences looked at per event and read; bounds a rule that repeats every second for years.
constexpr int kMaxOccurrences = 100000;

struct ComponentFree {
  void operator()(icalcomponent* c) const { icalcomponent_free(c); }
};
using ComponentPtr = std::unique_ptr<icalcomponent, ComponentFree>;

std::string text_of(const char* s) { return s ? core::utf8::to_lossy(s) : std::string(); }

std::optional<std::string> non_empty(std::string s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// The value of a property as text, unescaped for TEXT values.
std::string value_text(icalproperty* p) {
  icalvalue* v = icalproperty_get_value(p);
  if (!v) return {};
  switch (icalvalue_isa(v)) {
    case ICAL_TEXT_VALUE: return text_of(icalvalue_get_text(v));
    case ICAL_X_VALUE: return text_of(icalvalue_get_x(v));
    default: return text_of(icalvalue_as_ical_string(v));
  }
}

// The first property named `name` (compared ignoring case), X- properties included.
icalproperty* property_named(icalcomponent* c, std::string_view name) {
  for (auto* p = icalcomponent_get_first_property(c, ICAL_ANY_PROPERTY); p;
       p = icalcomponent_get_next_property(c, ICAL_ANY_PROPERTY)) {
    const char* n = icalproperty_get_property_name(p);
    if (n && std::string_view(n).size() == name.size() &&
        std::equal(name.begin(), name.end(), n, [](char a, char b) { return std::toupper(a) == std::toupper(b); }))
      return p;
  }
  return nullptr;
}

std::string property_text(icalcomponent* c, icalproperty_kind kind) {
  icalproperty* p = icalcomponent_get_first_property(c, kind);
  return p ? value_text(p) : std::string();
}

// Gives a time with a TZID parameter its zone: the file's own VTIMEZONE, else the system's zone
// of that name. An unknown zone leaves the time floating.
icaltimetype with_zone(icaltimetype t, icalproperty* p, icalcomponent* vcal) {
  if (t.is_date || t.zone) return t;
  icalparameter* param = icalproperty_get_first_parameter(p, ICAL_TZID_PARAMETER);
  const char* tzid = param ? icalparameter_get_tzid(param) : nullptr;
  if (!tzid) return t;
  icaltimezone* zone = icalcomponent_get_timezone(vcal, tzid);
  // The system's zones are files named by the TZID: a name that climbs out of the zone folder
  // names no zone.
  const bool plain_name = std::string_view(tzid).find("..") == std::string_view::npos;
  if (!zone && plain_name) zone = icaltimezone_get_builtin_timezone(tzid);
  if (!zone && plain_name) zone = icaltimezone_get_builtin_timezone_from_tzid(tzid);
  if (!zone) log()->debug("[Calendar] Unknown time zone {}; reading the time as local", core::log_text(tzid));
  t.zone = zone;
  return t;
}

// A date-time property's value with its zone resolved; null time when it has none.
icaltimetype property_time(icalproperty* p, icalcomponent* vcal) {
  icalvalue* v = p ? icalproperty_get_value(p) : nullptr;
  if (!v) return icaltime_null_time();
  auto kind = icalvalue_isa(v);
  if (kind != ICAL_DATETIME_VALUE && kind != ICAL_DATE_VALUE) return icaltime_null_time();
  return with_zone(icalvalue_get_datetime(v), p, vcal);
}

// Seconds since 1970. Dates and floating times are read in the local time zone.
std::int64_t unix_seconds(icaltimetype t) {
  if (t.is_date || !t.zone) {
    std::tm tm{};
    tm.tm_year = t.year - 1900;
    tm.tm_mon = t.month - 1;
    tm.tm_mday = t.day;
    if (!t.is_date) {
      tm.tm_hour = t.hour;
      tm.tm_min = t.minute;
      tm.tm_sec = t.second;
    }
    tm.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&tm));
  }
  return static_cast<std::int64_t>(icaltime_as_timet(icaltime_convert_to_zone(t, icaltimezone_get_utc_timezone())));
}

// Overlap of [s, e] with [rs, re]; an empty span overlaps a range it lies in, edges included.
bool overlaps(std::int64_t s, std::int64_t e, std::int64_t rs, std::int64_t re) {
  if (e > s && re > rs) return s < re && e > rs;
  return s <= re && e >= rs;
}

struct Occurrence {
  std::int64_t start_ms;
  std::int64_t end_ms;
};

// How an event's occurrences end: a whole number of days for dates, exact seconds otherwise.
struct Length {
  int days = 0;
  std::int64_t seconds = 0;
};

Length event_length(icalcomponent* ev, icaltimetype start, icalcomponent* vcal) {
  Length len;
  icaltimetype end = property_time(icalcomponent_get_first_property(ev, ICAL_DTEND_PROPERTY), vcal);
  if (!icaltime_is_null_time(end)) {
    // Local midnights are 23 or 25 hours apart across a daylight-saving change: round to days.
    if (start.is_date) len.days = static_cast<int>(std::llround((unix_seconds(end) - unix_seconds(start)) / 86400.0));
    else len.seconds = unix_seconds(end) - unix_seconds(start);
  } else if (auto* dp = icalcomponent_get_first_property(ev, ICAL_DURATION_PROPERTY)) {
    icaldurationtype d = icalproperty_get_duration(dp);
    if (start.is_date) len.days = static_cast<int>(d.days + 7 * d.weeks) * (d.is_neg ? -1 : 1);
    else len.seconds = icaldurationtype_as_int(d);
  } else if (start.is_date) {
    len.days = 1;
  }
  if (len.days < 0) len.days = 0;
  if (len.seconds < 0) len.seconds = 0;
  return len;
}

Occurrence occurrence_at(icaltimetype start, const Length& len) {
  std::int64_t s = unix_seconds(start);
  std::int64_t e = s + len.seconds;
  if (start.is_date) {
    icaltimetype end = start;
    icaltime_adjust(&end, len.days, 0, 0, 0);
    e = unix_seconds(end);
  }
  return {s * 1000, e * 1000};
}

// One calendar event as the page receives it, for one occurrence.
CalendarEvent to_event(icalcomponent* ev, const Calendar& cal, const Occurrence& when, bool all_day) {
  CalendarEvent e;
  e.id = text_of(icalcomponent_get_uid(ev));
  e.title = property_text(ev, ICAL_SUMMARY_PROPERTY);
  e.start_time = when.start_ms;
  e.end_time = when.end_ms;
  e.location = non_empty(property_text(ev, ICAL_LOCATION_PROPERTY));
  e.notes = non_empty(property_text(ev, ICAL_DESCRIPTION_PROPERTY));
  e.is_all_day = all_day;
  e.calendar_name = cal.title;
  e.calendar_color = cal.color;
  for (auto* p = icalcomponent_get_first_property(ev, ICAL_ATTENDEE_PROPERTY); p;
       p = icalcomponent_get_next_property(ev, ICAL_ATTENDEE_PROPERTY)) {
    Attendee a;
    if (auto* cn = icalproperty_get_first_parameter(p, ICAL_CN_PARAMETER)) a.name = non_empty(text_of(icalparameter_get_cn(cn)));
    std::string address = text_of(icalproperty_get_attendee(p));
    if (address.starts_with("mailto:")) a.email = address.substr(7);
    e.attendees.push_back(std::move(a));
  }
  e.meeting_url = extract_meeting_url(e.location, e.notes);
  return e;
}

// The start times of all the instances a recurring event replaces with one of its own, by UID.
using Replaced = std::map<std::string, std::set<std::int64_t>>;

// The starts of an event's occurrences up to `range_end_ms`: DTSTART, the RRULE's and the
// RDATE's, without the EXDATE's and the replaced ones, in time order.
std::vector<icaltimetype> occurrence_starts(icalcomponent* ev, icalcomponent* vcal, icaltimetype dtstart,
                                            std::int64_t from_ms, std::int64_t range_end_ms,
                                            const std::set<std::int64_t>& replaced) {
  std::map<std::int64_t, icaltimetype> starts;
  int looked = 0;
  auto add = [&](icaltimetype t) {
    ++looked;
    starts.emplace(unix_seconds(t) * 1000, t);
  };
  add(dtstart);
  for (auto* p = icalcomponent_get_first_property(ev, ICAL_RRULE_PROPERTY); p;
       p = icalcomponent_get_next_property(ev, ICAL_RRULE_PROPERTY)) {
    icalrecurrencetype rule = icalproperty_get_rrule(p);
    icalrecur_iterator* it = icalrecur_iterator_new(rule, dtstart);
    if (!it) continue;
    if (rule.count == 0 && from_ms > unix_seconds(dtstart) * 1000) {
      // Start close to the range (a day early, which covers any zone offset) instead of at DTSTART.
      icaltimetype jump = icaltime_from_timet_with_zone(static_cast<time_t>(from_ms / 1000 - 86400 * 2),
                                                        dtstart.is_date, icaltimezone_get_utc_timezone());
      jump.zone = dtstart.zone;
      icalrecur_iterator_set_start(it, jump);
    }
    for (icaltimetype t = icalrecur_iterator_next(it); !icaltime_is_null_time(t); t = icalrecur_iterator_next(it)) {
      if (looked >= kMaxOccurrences) {
        log()->warn("[Calendar] Event {} repeats too often; later occurrences are left out",
                    core::log_text(text_of(icalcomponent_get_uid(ev))));
        break;
      }
      if (unix_seconds(t) * 1000 > range_end_ms) break;
      add(t);
    }
    icalrecur_iterator_free(it);
  }
  for (auto* p = icalcomponent_get_first_property(ev, ICAL_RDATE_PROPERTY); p;
       p = icalcomponent_get_next_property(ev, ICAL_RDATE_PROPERTY)) {
    icaldatetimeperiodtype r = icalproperty_get_rdate(p);
    icaltimetype t = icaltime_is_null_time(r.time) ? r.period.start : r.time;
    if (!icaltime_is_null_time(t)) add(with_zone(t, p, vcal));
  }
  for (auto* p = icalcomponent_get_first_property(ev, ICAL_EXDATE_PROPERTY); p;
       p = icalcomponent_get_next_property(ev, ICAL_EXDATE_PROPERTY)) {
    icaltimetype t = property_time(p, vcal);
    if (!icaltime_is_null_time(t)) starts.erase(unix_seconds(t) * 1000);
  }
  for (auto ms : replaced) starts.erase(ms);
  std::vector<icaltimetype> out;
  for (auto& [ms, t] : starts) out.push_back(t);
  return out;
}

}  // namespace

struct CalendarFolder::File {
  Calendar info;
  ComponentPtr root;
  icalcomponent* vcal = nullptr;
};

namespace {

std::optional<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

icalcomponent* find_vcalendar(icalcomponent* root) {
  if (!root) return nullptr;
  if (icalcomponent_isa(root) == ICAL_VCALENDAR_COMPONENT) return root;
  return icalcomponent_get_first_component(root, ICAL_VCALENDAR_COMPONENT);
}

Rgb calendar_color(icalcomponent* vcal) {
  for (auto name : {"COLOR", "X-APPLE-CALENDAR-COLOR"})
    if (auto* p = property_named(vcal, name)) {
      auto c = color_components(value_text(p));
      if (!c.empty()) return color_from_components(c.data(), c.size());
    }
  return color_from_components(nullptr, 0);
}

std::unique_ptr<CalendarFolder::File> read_file(const fs::path& path) {
  auto text = read_whole(path);
  if (!text) {
    log()->warn("[Calendar] Skipping calendar file {}: it cannot be read", core::log_text(path.filename().string()));
    return nullptr;
  }
  auto file = std::make_unique<CalendarFolder::File>();
  file->root.reset(icalparser_parse_string(text->c_str()));
  file->vcal = find_vcalendar(file->root.get());
  if (!file->vcal) {
    log()->warn("[Calendar] Skipping calendar file {}: it holds no iCalendar data",
                core::log_text(path.filename().string()));
    return nullptr;
  }
  auto& info = file->info;
  info.id = core::utf8::to_lossy(path.filename().native());
  auto* name = property_named(file->vcal, "X-WR-CALNAME");
  info.title = name ? value_text(name) : std::string();
  if (info.title.empty()) info.title = core::utf8::to_lossy(path.stem().native());
  info.color = calendar_color(file->vcal);
  // Nothing here is a synced account's calendar; a file we may write is one that could be changed.
  info.is_subscribed = false;
  info.allows_modifications = ::access(path.c_str(), W_OK) == 0;
  return file;
}

}  // namespace

fs::path calendars_dir(const fs::path& app_data) { return app_data / "calendars"; }

CalendarFolder CalendarFolder::load(const fs::path& folder) {
  std::vector<fs::path> paths;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const auto& p = entry.path();
    // Regular files only: reading a pipe or device named like a calendar would block or never end.
    if (p.extension() == ".ics" && !p.stem().empty() && entry.is_regular_file()) paths.push_back(p);
  }
  std::sort(paths.begin(), paths.end());
  CalendarFolder out;
  std::lock_guard lock(ical_mutex());
  for (const auto& p : paths)
    if (auto f = read_file(p)) out.files_.push_back(std::move(f));
  return out;
}

CalendarFolder::CalendarFolder(CalendarFolder&&) noexcept = default;
CalendarFolder& CalendarFolder::operator=(CalendarFolder&&) noexcept = default;
CalendarFolder::~CalendarFolder() {
  std::lock_guard lock(ical_mutex());
  files_.clear();
}

std::vector<Calendar> CalendarFolder::calendars() const {
  std::vector<Calendar> out;
  for (const auto& f : files_) out.push_back(f->info);
  return out;
}

std::vector<CalendarEvent> CalendarFolder::events(std::int64_t start_ms, std::int64_t end_ms,
                                                  const std::optional<std::vector<std::string>>& ids) const {
  std::lock_guard lock(ical_mutex());
  std::vector<CalendarEvent> out;
  for (const auto& f : files_) {
    if (ids && std::find(ids->begin(), ids->end(), f->info.id) == ids->end()) continue;
    icalcomponent* vcal = f->vcal;
    // Instances that a component of their own replaces (RECURRENCE-ID), by the UID they belong to.
    Replaced replaced;
    for (auto* ev = icalcomponent_get_first_component(vcal, ICAL_VEVENT_COMPONENT); ev;
         ev = icalcomponent_get_next_component(vcal, ICAL_VEVENT_COMPONENT)) {
      icaltimetype rid = property_time(icalcomponent_get_first_property(ev, ICAL_RECURRENCEID_PROPERTY), vcal);
      if (!icaltime_is_null_time(rid)) replaced[text_of(icalcomponent_get_uid(ev))].insert(unix_seconds(rid) * 1000);
    }
    static const std::set<std::int64_t> kNone;
    for (auto* ev = icalcomponent_get_first_component(vcal, ICAL_VEVENT_COMPONENT); ev;
         ev = icalcomponent_get_next_component(vcal, ICAL_VEVENT_COMPONENT)) {
      icaltimetype start = property_time(icalcomponent_get_first_property(ev, ICAL_DTSTART_PROPERTY), vcal);
      if (icaltime_is_null_time(start)) {
        log()->warn("[Calendar] Skipping event {} in {}: it has no valid start",
                    core::log_text(text_of(icalcomponent_get_uid(ev))), core::log_text(f->info.id));
        continue;
      }
      Length len = event_length(ev, start, vcal);
      const bool is_override = icalcomponent_get_first_property(ev, ICAL_RECURRENCEID_PROPERTY) != nullptr;
      std::vector<icaltimetype> starts;
      if (is_override) {
        starts.push_back(start);
      } else {
        auto it = replaced.find(text_of(icalcomponent_get_uid(ev)));
        std::int64_t from = start_ms - len.seconds * 1000 - std::int64_t(len.days) * 86400 * 1000;
        starts = occurrence_starts(ev, vcal, start, from, end_ms, it == replaced.end() ? kNone : it->second);
      }
      for (const auto& s : starts) {
        Occurrence when = occurrence_at(s, len);
        if (overlaps(when.start_ms, when.end_ms, start_ms, end_ms)) out.push_back(to_event(ev, f->info, when, start.is_date));
      }
    }
  }
  return out;
}

}  // namespace calendar::ics
