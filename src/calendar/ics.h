// The calendar folder: every "*.ics" file in <app data>/calendars/ is one calendar, read with
// libical. Recurring events are expanded into their occurrences, times with a time zone and
// floating times (in the local zone) become UTC milliseconds, all-day events are marked.
#pragma once

// Calendar reads are bounded: files over 20 MB and entries that cannot be examined are skipped,
// zones whose rules change more than yearly are ignored, rules that libical would walk step by step
// (sub-hourly rules with BY-parts, hourly ones limited to days) keep only their first occurrence,
// and a read looks at no more than 100,000 occurrences per event and 1,000,000 in all, for at most
// 5 s and 64 MB of records, logging each limit once per read.

#include "calendar/calendar.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace calendar::ics {

// <app data>/calendars
std::filesystem::path calendars_dir(const std::filesystem::path& app_data);

// The components of a calendar colour property: "#rgb", "#rrggbb", "#rrggbbaa" (the alpha is a
// fourth component) or a CSS colour name, each component 0.0-1.0; empty when it reads as none.
std::vector<double> color_components(std::string_view value);

// The calendars of one folder, read once. A file that cannot be read or is no iCalendar data is
// skipped with a log line; the others are read as usual.
class CalendarFolder {
 public:
  static CalendarFolder load(const std::filesystem::path& folder);
  CalendarFolder(CalendarFolder&&) noexcept;
  CalendarFolder& operator=(CalendarFolder&&) noexcept;
  ~CalendarFolder();

  // In file-name order.
  std::vector<Calendar> calendars() const;

  // Every occurrence that overlaps [start_ms, end_ms] in the calendars whose id is one of `ids`
  // (all calendars when absent), calendar by calendar in file-name order and within a calendar in
  // the order of the file.
  std::vector<CalendarEvent> events(std::int64_t start_ms, std::int64_t end_ms,
                                    const std::optional<std::vector<std::string>>& ids = std::nullopt) const;

  struct File;

 private:
  CalendarFolder() = default;
  std::vector<std::unique_ptr<File>> files_;
};

}  // namespace calendar::ics
