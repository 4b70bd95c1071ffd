#include "calendar/ics.h"

#include "core/log.h"
#include "core/paths.h"
#include "core/utf8.h"

#include <libical/ical.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>
#include <mutex>
#include <set>

namespace calendar::ics {

namespace fs = std::filesystem;

namespace {

const auto& log() { return core::module_logger<"calendar">(); }

// libical keeps process-wide state (its time zone cache, its error state): one read at a time.
std::mutex& ical_mutex() {
  static std::mutex m;
  return m;
}

// Bounds of one read, so that any file is answered in bounded time and memory: occurrences looked
// at per event (a rule that repeats every second for years) and per read (thousands of such
// events), the text of the occurrences kept, and the time spent expanding rules.
constexpr int kMaxOccurrences = 100000;
constexpr std::int64_t kMaxReadOccurrences = 1'000'000;
constexpr std::size_t kMaxReadBytes = std::size_t(64) << 20;
constexpr auto kMaxReadTime = std::chrono::seconds(5);

// Calendar files larger than this are not read: real calendars are far smaller.
constexpr std::uintmax_t kMaxFileBytes = std::uintmax_t(20) << 20;

// Observances of one zone with a rule; real zones have a handful.
constexpr int kMaxZoneRules = 64;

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

// The properties of one kind, collected first: libical's property cursor is shared by every
// walk over the component (icalcomponent_get_uid moves it too), so a walk must not call out
// while it iterates.
std::vector<icalproperty*> properties_of(icalcomponent* c, icalproperty_kind kind) {
  std::vector<icalproperty*> out;
  for (auto* p = icalcomponent_get_first_property(c, kind); p; p = icalcomponent_get_next_property(c, kind))
    out.push_back(p);
  return out;
}

std::vector<icalcomponent*> components_of(icalcomponent* c, icalcomponent_kind kind) {
  std::vector<icalcomponent*> out;
  for (auto* k = icalcomponent_get_first_component(c, kind); k; k = icalcomponent_get_next_component(c, kind))
    out.push_back(k);
  return out;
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

// Roughly the memory one event record takes.
std::size_t event_bytes(const CalendarEvent& e) {
  std::size_t n = sizeof e + e.id.size() + e.title.size() + e.location.value_or("").size() +
                  e.notes.value_or("").size() + e.calendar_name.value_or("").size() + e.meeting_url.value_or("").size();
  for (const auto& a : e.attendees) n += sizeof a + a.name.value_or("").size() + a.email.value_or("").size();
  return n;
}

// The start times of all the instances a recurring event replaces with one of its own, by UID.
using Replaced = std::map<std::string, std::set<std::int64_t>>;

// Values in one BY-part of a rule (the lists end with ICAL_RECURRENCE_ARRAY_MAX).
template <std::size_t N>
int by_count(const short (&list)[N]) {
  int n = 0;
  while (n < int(N) && list[n] != ICAL_RECURRENCE_ARRAY_MAX) ++n;
  return n;
}

// Why libical cannot expand `rule` in bounded time, or null. Below a day, BY-parts only filter the
// frequency's steps, and libical walks every step between two matches: a per-second rule limited
// to one month walks ten million seconds for one occurrence, one limited to 30 February walks
// seconds for centuries. Daily and longer rules take at most a fraction of a second per step.
const char* unbounded_rule(const icalrecurrencetype& r) {
  const bool coarse = by_count(r.by_month) || by_count(r.by_month_day) || by_count(r.by_year_day) ||
                      by_count(r.by_week_no) || by_count(r.by_set_pos);
  const bool any = coarse || by_count(r.by_day) || by_count(r.by_hour) || by_count(r.by_minute) || by_count(r.by_second);
  if ((r.freq == ICAL_SECONDLY_RECURRENCE || r.freq == ICAL_MINUTELY_RECURRENCE) && any)
    return "it repeats more than once an hour and is limited by other parts";
  if (r.freq == ICAL_HOURLY_RECURRENCE && coarse) return "it repeats hourly and is limited to some days";
  return nullptr;
}

// What one read of the folder may still spend; each limit reached is logged once, at the end.
class ReadBudget {
 public:
  ReadBudget() : deadline_(std::chrono::steady_clock::now() + kMaxReadTime) {}

  // Counts one occurrence looked at; false when the read may look at no more.
  bool look() {
    if (out_of_time_ || ++looked_ > kMaxReadOccurrences) return false;
    if ((looked_ & 1023) == 0 && std::chrono::steady_clock::now() > deadline_) out_of_time_ = true;
    return !out_of_time_;
  }
  // Checked after each of libical's steps, which can take long on their own.
  bool in_time() {
    if (!out_of_time_ && std::chrono::steady_clock::now() > deadline_) out_of_time_ = true;
    return !out_of_time_;
  }
  bool spent() const { return out_of_time_ || looked_ > kMaxReadOccurrences; }
  // Counts the text of one occurrence kept; false when it does not fit.
  bool keep(std::size_t bytes) {
    if (kept_bytes_ + bytes > kMaxReadBytes) {
      full_ = true;
      return false;
    }
    kept_bytes_ += bytes;
    return true;
  }
  void capped(const std::string& uid, const char* why) {
    if (capped_++ == 0) {
      first_capped_ = uid;
      first_why_ = why;
    }
  }

  void report(const std::string& calendar) const {
    if (capped_)
      log()->warn("[Calendar] {} recurring event(s) in {} left out later occurrences (first: {}, {})", capped_,
                  core::log_text(calendar), core::log_text(first_capped_), first_why_);
    if (spent() && !reported_spent_)
      log()->warn("[Calendar] Reading {} reached the limit of what one read expands; the remaining recurrences are left out",
                  core::log_text(calendar));
    if (full_ && !reported_full_)
      log()->warn("[Calendar] Reading {} gave too many occurrences; the rest are left out", core::log_text(calendar));
  }
  // The read-wide limits are reported once, with the calendar where they were reached.
  void reported() {
    reported_spent_ = reported_spent_ || spent();
    reported_full_ = reported_full_ || full_;
    capped_ = 0;
  }

 private:
  std::chrono::steady_clock::time_point deadline_;
  std::int64_t looked_ = 0;
  std::size_t kept_bytes_ = 0;
  bool out_of_time_ = false, full_ = false, reported_spent_ = false, reported_full_ = false;
  int capped_ = 0;
  std::string first_capped_;
  const char* first_why_ = "";
};

// The starts of an event's occurrences up to `range_end_ms`: DTSTART, the RRULE's and the
// RDATE's, without the EXDATE's and the replaced ones, in time order.
std::vector<icaltimetype> occurrence_starts(icalcomponent* ev, icalcomponent* vcal, icaltimetype dtstart,
                                            std::int64_t from_ms, std::int64_t range_end_ms,
                                            const std::set<std::int64_t>& replaced, const std::string& uid,
                                            ReadBudget& budget) {
  std::map<std::int64_t, icaltimetype> starts;
  int looked = 0;
  auto add = [&](icaltimetype t) {
    ++looked;
    starts.emplace(unix_seconds(t) * 1000, t);
  };
  add(dtstart);
  for (auto* p : properties_of(ev, ICAL_RRULE_PROPERTY)) {
    icalrecurrencetype rule = icalproperty_get_rrule(p);
    if (const char* why = unbounded_rule(rule)) {
      budget.capped(uid, why);
      continue;
    }
    if (budget.spent()) break;
    icalrecur_iterator* it = icalrecur_iterator_new(rule, dtstart);
    if (!it) continue;
    if (rule.count == 0 && from_ms > unix_seconds(dtstart) * 1000) {
      // Start close to the range (a day early, which covers any zone offset) instead of at DTSTART.
      icaltimetype jump = icaltime_from_timet_with_zone(static_cast<time_t>(from_ms / 1000 - 86400 * 2),
                                                        dtstart.is_date, icaltimezone_get_utc_timezone());
      jump.zone = dtstart.zone;
      icalrecur_iterator_set_start(it, jump);
    }
    for (icaltimetype t = icalrecur_iterator_next(it); !icaltime_is_null_time(t) && budget.in_time();
         t = icalrecur_iterator_next(it)) {
      if (looked >= kMaxOccurrences) {
        budget.capped(uid, "it repeats too often");
        break;
      }
      if (unix_seconds(t) * 1000 > range_end_ms || !budget.look()) break;
      add(t);
    }
    icalrecur_iterator_free(it);
  }
  for (auto* p : properties_of(ev, ICAL_RDATE_PROPERTY)) {
    icaldatetimeperiodtype r = icalproperty_get_rdate(p);
    icaltimetype t = icaltime_is_null_time(r.time) ? r.period.start : r.time;
    if (!icaltime_is_null_time(t)) add(with_zone(t, p, vcal));
  }
  for (auto* p : properties_of(ev, ICAL_EXDATE_PROPERTY)) {
    icaltimetype t = property_time(p, vcal);
    if (!icaltime_is_null_time(t)) starts.erase(unix_seconds(t) * 1000);
  }
  for (auto ms : replaced) starts.erase(ms);
  std::vector<icaltimetype> out;
  for (auto& [ms, t] : starts) out.push_back(t);
  return out;
}

// Whether libical can expand a zone of the file in bounded time. It expands every observance's
// rule from its start up to the years it converts, keeping each change: a per-second rule never
// ends. Real zones change a few times a year: yearly rules of one month and one weekday (or a
// week of month days) are taken, anything else refuses the whole zone.
bool zone_is_bounded(icalcomponent* zone) {
  int rules = 0;
  for (auto kind : {ICAL_XSTANDARD_COMPONENT, ICAL_XDAYLIGHT_COMPONENT})
    for (auto* obs : components_of(zone, kind))
      for (auto* p : properties_of(obs, ICAL_RRULE_PROPERTY)) {
        icalrecurrencetype r = icalproperty_get_rrule(p);
        if (++rules > kMaxZoneRules || r.freq != ICAL_YEARLY_RECURRENCE || by_count(r.by_month) > 1 ||
            by_count(r.by_day) > 1 || by_count(r.by_month_day) > 7 || by_count(r.by_year_day) > 1 ||
            by_count(r.by_week_no) > 1 || by_count(r.by_set_pos) > 1 || by_count(r.by_hour) > 1 ||
            by_count(r.by_minute) > 1 || by_count(r.by_second) > 1)
          return false;
      }
  return true;
}

// Takes the zones that could not be expanded in bounded time out of the file: times in such a zone
// then take the system's zone of that name, else the local zone.
void drop_unbounded_zones(icalcomponent* vcal, const std::string& file) {
  for (auto* zone : components_of(vcal, ICAL_VTIMEZONE_COMPONENT)) {
    if (zone_is_bounded(zone)) continue;
    log()->warn("[Calendar] Ignoring time zone {} in {}: its rules change too often",
                core::log_text(property_text(zone, ICAL_TZID_PROPERTY)), core::log_text(file));
    icalcomponent_remove_component(vcal, zone);
    icalcomponent_free(zone);
  }
}

}  // namespace

struct CalendarFolder::File {
  Calendar info;
  ComponentPtr root;
  icalcomponent* vcal = nullptr;
};

namespace {

// The text of a regular file of at most kMaxFileBytes; why not otherwise. The size is checked on
// the opened file, so a file swapped after the folder was listed is checked too.
std::string read_whole(const fs::path& path, std::string& text) {
  std::size_t size = 0;
  const int fd = core::paths::open_regular(path, O_RDONLY, size);
  if (fd == core::paths::kNotRegular) return "it is not a regular file";
  if (fd < 0) return "it cannot be read";
  std::string why;
  if (size > kMaxFileBytes) {
    why = "it is larger than " + std::to_string(kMaxFileBytes >> 20) + " MB";
  } else {
    // A file that shrinks meanwhile gives what it holds; one that grows is read up to its size.
    text.resize(size);
    std::size_t got = 0;
    while (got < text.size()) {
      ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) why = "it cannot be read";
      if (n <= 0) break;
      got += std::size_t(n);
    }
    text.resize(got);
  }
  ::close(fd);
  return why;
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
  std::string text;
  if (auto why = read_whole(path, text); !why.empty()) {
    log()->warn("[Calendar] Skipping calendar file {}: {}", core::log_text(path.filename().string()), why);
    return nullptr;
  }
  auto file = std::make_unique<CalendarFolder::File>();
  file->root.reset(icalparser_parse_string(text.c_str()));
  file->vcal = find_vcalendar(file->root.get());
  if (!file->vcal) {
    log()->warn("[Calendar] Skipping calendar file {}: it holds no iCalendar data",
                core::log_text(path.filename().string()));
    return nullptr;
  }
  auto& info = file->info;
  info.id = core::utf8::to_lossy(path.filename().native());
  drop_unbounded_zones(file->vcal, info.id);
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
    if (p.extension() != ".ics" || p.stem().empty()) continue;
    // Regular files only: reading a pipe or device named like a calendar would block or never end.
    // An entry that cannot be examined (a looping link) is skipped, not a failure of every read.
    std::error_code ec;
    const bool regular = entry.is_regular_file(ec);
    if (ec)
      log()->warn("[Calendar] Skipping calendar file {}: it cannot be examined: {}",
                  core::log_text(p.filename().string()), ec.message());
    else if (regular)
      paths.push_back(p);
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
  ReadBudget budget;
  for (const auto& f : files_) {
    if (ids && std::find(ids->begin(), ids->end(), f->info.id) == ids->end()) continue;
    icalcomponent* vcal = f->vcal;
    // Instances that a component of their own replaces (RECURRENCE-ID), by the UID they belong to.
    Replaced replaced;
    const auto vevents = components_of(vcal, ICAL_VEVENT_COMPONENT);
    for (auto* ev : vevents) {
      icaltimetype rid = property_time(icalcomponent_get_first_property(ev, ICAL_RECURRENCEID_PROPERTY), vcal);
      if (!icaltime_is_null_time(rid)) replaced[text_of(icalcomponent_get_uid(ev))].insert(unix_seconds(rid) * 1000);
    }
    static const std::set<std::int64_t> kNone;
    for (auto* ev : vevents) {
      const std::string uid = text_of(icalcomponent_get_uid(ev));
      icaltimetype start = property_time(icalcomponent_get_first_property(ev, ICAL_DTSTART_PROPERTY), vcal);
      if (icaltime_is_null_time(start)) {
        log()->warn("[Calendar] Skipping event {} in {}: it has no valid start", core::log_text(uid),
                    core::log_text(f->info.id));
        continue;
      }
      Length len = event_length(ev, start, vcal);
      const bool is_override = icalcomponent_get_first_property(ev, ICAL_RECURRENCEID_PROPERTY) != nullptr;
      std::vector<icaltimetype> starts;
      if (is_override) {
        starts.push_back(start);
      } else {
        auto it = replaced.find(uid);
        std::int64_t from = start_ms - len.seconds * 1000 - std::int64_t(len.days) * 86400 * 1000;
        starts = occurrence_starts(ev, vcal, start, from, end_ms, it == replaced.end() ? kNone : it->second, uid,
                                   budget);
      }
      for (const auto& s : starts) {
        Occurrence when = occurrence_at(s, len);
        if (!overlaps(when.start_ms, when.end_ms, start_ms, end_ms)) continue;
        CalendarEvent e = to_event(ev, f->info, when, start.is_date);
        if (!budget.keep(event_bytes(e))) break;
        out.push_back(std::move(e));
      }
    }
    budget.report(f->info.id);
    budget.reported();
  }
  return out;
}

}  // namespace calendar::ics
