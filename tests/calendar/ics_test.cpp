// The calendar folder read from real .ics files with libical.
#include "calendar/ics.h"

#include "core/time.h"
#include "support/log_capture.h"
#include "support/test_app.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using calendar::CalendarEvent;
using calendar::ics::CalendarFolder;

std::int64_t ms(const char* rfc3339) { return core::time::unix_millis(*core::time::parse_rfc3339(rfc3339)); }

// Floating times and dates are read in the local zone: pin it for the test.
struct LocalZone {
  std::string old;
  bool had;
  explicit LocalZone(const char* tz) : had(std::getenv("TZ") != nullptr) {
    if (had) old = std::getenv("TZ");
    setenv("TZ", tz, 1);
    tzset();
  }
  ~LocalZone() {
    if (had) setenv("TZ", old.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
};

struct IcsTest : ::testing::Test {
  LocalZone zone{"Asia/Tokyo"};
  testsupport::LogCapture log{"calendar"};
};

struct Seen {
  std::string title;
  std::int64_t start, end;
  bool operator==(const Seen&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Seen& s) { return o << s.title << " " << s.start << "-" << s.end; }

std::vector<Seen> seen(const std::vector<CalendarEvent>& events) {
  std::vector<Seen> out;
  for (const auto& e : events) out.push_back({e.title, e.start_time, e.end_time});
  return out;
}

TEST_F(IcsTest, CalendarsOfTheFolderAndTheMalformedFileSkipped) {
  auto folder = CalendarFolder::load(CALENDAR_FIXTURES);
  auto cals = folder.calendars();
  ASSERT_EQ(cals.size(), 3u);
  EXPECT_EQ(cals[0], (calendar::Calendar{"holidays.ics", "Holidays", {128, 128, 128}, false, true}));
  EXPECT_EQ(cals[1], (calendar::Calendar{"personal.ics", "personal", {64, 224, 208}, false, true}));
  EXPECT_EQ(cals[2], (calendar::Calendar{"work.ics", "Work, Team", {255, 128, 0}, false, true}));
  EXPECT_TRUE(log.contains("[Calendar] Skipping calendar file broken.ics")) << ::testing::PrintToString(log.lines());
}

TEST_F(IcsTest, OccurrencesWithRecurrenceExceptionsZonesAndFloatingTimes) {
  auto folder = CalendarFolder::load(CALENDAR_FIXTURES);
  auto events = folder.events(ms("2026-03-01T00:00:00Z"), ms("2026-04-30T00:00:00Z"));
  const std::vector<Seen> want = {
      {"Day off", ms("2026-03-09T15:00:00Z"), ms("2026-03-10T15:00:00Z")},
      {"Lunch", ms("2026-03-10T03:00:00Z"), ms("2026-03-10T04:00:00Z")},
      {"Offsite", ms("2026-03-10T15:00:00Z"), ms("2026-03-12T15:00:00Z")},
      // Weekly in Berlin's zone across its change to summer time; the 16th excluded, the 23rd moved.
      {"Standup", ms("2026-03-02T09:00:00Z"), ms("2026-03-02T09:30:00Z")},
      {"Standup", ms("2026-03-09T09:00:00Z"), ms("2026-03-09T09:30:00Z")},
      {"Standup", ms("2026-03-30T08:00:00Z"), ms("2026-03-30T08:30:00Z")},
      {"Standup", ms("2026-04-06T08:00:00Z"), ms("2026-04-06T08:30:00Z")},
      {"Standup (moved)", ms("2026-03-23T14:00:00Z"), ms("2026-03-23T14:30:00Z")},
      {"Design review", ms("2026-03-05T14:00:00Z"), ms("2026-03-05T15:00:00Z")},
      // A zone the file does not define comes from the system's zone data.
      {"New York sync", ms("2026-03-10T13:00:00Z"), ms("2026-03-10T13:45:00Z")},
  };
  EXPECT_EQ(seen(events), want);
  EXPECT_TRUE(log.contains("[Calendar] Skipping event nostart@example.com in holidays.ics"));

  for (const auto& e : events) {
    EXPECT_EQ(e.is_all_day, e.title == "Day off" || e.title == "Offsite") << e.title;
    EXPECT_TRUE(e.calendar_name && e.calendar_color) << e.title;
  }
  EXPECT_EQ(events[3].id, "standup@example.com");
  EXPECT_EQ(events[3].calendar_name, "Work, Team");
  EXPECT_EQ(events[3].meeting_url, "https://meet.google.com/abc-defg-hij");
  EXPECT_EQ(events[2].meeting_url, "https://zoom.us/j/999");
  EXPECT_FALSE(events[1].location || events[1].notes || events[1].meeting_url);
}

TEST_F(IcsTest, AttendeesNotesAndLinks) {
  auto folder = CalendarFolder::load(CALENDAR_FIXTURES);
  auto events = folder.events(ms("2026-03-05T14:30:00Z"), ms("2026-03-05T14:30:00Z"), {{"work.ics"}});
  ASSERT_EQ(events.size(), 1u);
  const auto& e = events[0];
  EXPECT_EQ(e.title, "Design review");
  EXPECT_EQ(e.notes, "Agenda: https://example.com/doc\nJoin: https://zoom.us/j/555?pwd=x (code 1)");
  EXPECT_EQ(e.meeting_url, "https://zoom.us/j/555?pwd=x");
  const std::vector<calendar::Attendee> want = {
      {"Ada Lovelace", "ada@example.com"},
      {"Bob, B", "bob%40corp@example.com"},  // not percent-decoded
      {std::nullopt, ""},                    // "mailto:" alone
      {"Carol", std::nullopt},               // another scheme
      {std::nullopt, std::nullopt},          // the scheme is compared as written
  };
  EXPECT_EQ(e.attendees, want);
}

TEST_F(IcsTest, RangesAndCalendarSelection) {
  auto folder = CalendarFolder::load(CALENDAR_FIXTURES);
  // Ranges touching an occurrence's edges: an occurrence overlaps only when it shares time.
  EXPECT_TRUE(folder.events(ms("2026-03-05T15:00:00Z"), ms("2026-03-05T16:00:00Z"), {{"work.ics"}}).empty());
  EXPECT_EQ(folder.events(ms("2026-03-05T14:59:59Z"), ms("2026-03-05T16:00:00Z"), {{"work.ics"}}).size(), 1u);
  // A window that starts long after DTSTART still finds the later occurrences.
  EXPECT_EQ(seen(folder.events(ms("2026-04-06T08:10:00Z"), ms("2026-04-06T08:10:00Z"))),
            (std::vector<Seen>{{"Standup", ms("2026-04-06T08:00:00Z"), ms("2026-04-06T08:30:00Z")}}));
  EXPECT_TRUE(folder.events(ms("2026-03-01T00:00:00Z"), ms("2026-04-30T00:00:00Z"), std::vector<std::string>{}).empty());
  EXPECT_TRUE(folder.events(ms("2026-03-01T00:00:00Z"), ms("2026-04-30T00:00:00Z"), {{"Work.ics", "work"}}).empty());
  EXPECT_EQ(folder.events(ms("2026-03-01T00:00:00Z"), ms("2026-04-30T00:00:00Z"), {{"personal.ics"}}).size(), 2u);
}

TEST_F(IcsTest, UnboundedRulesAndOddFiles) {
  testsupport::TempDir dir;
  auto write = [&](const char* name, const std::string& text) { std::ofstream(dir.path() / name, std::ios::binary) << text; };
  // Every minute since 1990, for ever: a window today must not walk 36 years of minutes. The tick
  // that starts at the window's end shares no time with it.
  write("busy.ics",
        "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:tick\r\nSUMMARY:Tick\r\nDTSTART:19900101T000000Z\r\n"
        "DURATION:PT30S\r\nRRULE:FREQ=MINUTELY\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  write("empty.ics", "");
  write("invalid-utf8.ics",
        "BEGIN:VCALENDAR\r\nX-WR-CALNAME:Caf\xe9\r\nBEGIN:VEVENT\r\nUID:u\r\nSUMMARY:\xff\r\n"
        "DTSTART:20260310T090000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  // A zone name that climbs out of the system's zone folder names no zone: the time is local.
  write("zone-path.ics",
        "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:z\r\nSUMMARY:Z\r\n"
        "DTSTART;TZID=../../../../../../usr/share/zoneinfo/America/New_York:20260310T090000\r\n"
        "END:VEVENT\r\nEND:VCALENDAR\r\n");
  fs::create_directory(dir.path() / "folder.ics");
  ASSERT_EQ(::mkfifo((dir.path() / "pipe.ics").c_str(), 0600), 0);  // would block a reader for ever
  auto folder = CalendarFolder::load(dir.path());
  auto cals = folder.calendars();
  ASSERT_EQ(cals.size(), 3u);
  EXPECT_EQ(cals[0].id, "busy.ics");
  EXPECT_EQ(cals[1].title, "Caf\uFFFD");
  EXPECT_TRUE(log.contains("Skipping calendar file empty.ics"));

  auto start = std::chrono::steady_clock::now();
  auto ticks = folder.events(ms("2026-03-10T09:00:10Z"), ms("2026-03-10T09:02:00Z"), {{"busy.ics"}});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(seen(ticks), (std::vector<Seen>{{"Tick", ms("2026-03-10T09:00:00Z"), ms("2026-03-10T09:00:30Z")},
                                            {"Tick", ms("2026-03-10T09:01:00Z"), ms("2026-03-10T09:01:30Z")}}));
  auto odd = folder.events(ms("2026-03-10T09:00:00Z"), ms("2026-03-10T09:00:00Z"), {{"invalid-utf8.ics"}});
  ASSERT_EQ(odd.size(), 1u);
  EXPECT_EQ(odd[0].title, "\uFFFD");
  EXPECT_EQ(seen(folder.events(ms("2026-03-01T00:00:00Z"), ms("2026-03-31T00:00:00Z"), {{"zone-path.ics"}})),
            (std::vector<Seen>{{"Z", ms("2026-03-10T00:00:00Z"), ms("2026-03-10T00:00:00Z")}}));
}

// A zone of the file whose rule changes every second would be expanded for ever: it is ignored
// with a log line, its times take the system's zone of that name (else the local zone), and the
// file's sane zones are still used.
TEST_F(IcsTest, ZonesThatChangeTooOftenAreIgnored) {
  testsupport::TempDir dir;
  auto zone = [](const std::string& tzid, const std::string& offset, const std::string& rule) {
    return "BEGIN:VTIMEZONE\r\nTZID:" + tzid + "\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\nTZOFFSETFROM:" +
           offset + "\r\nTZOFFSETTO:" + offset + "\r\nRRULE:" + rule + "\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
  };
  auto event = [](const std::string& uid, const std::string& tzid) {
    return "BEGIN:VEVENT\r\nUID:" + uid + "\r\nSUMMARY:" + uid + "\r\nDTSTART;TZID=" + tzid +
           ":20260310T100000\r\nEND:VEVENT\r\n";
  };
  std::ofstream(dir.path() / "zones.ics", std::ios::binary)
      << "BEGIN:VCALENDAR\r\n" << zone("Europe/Berlin", "+0500", "FREQ=SECONDLY")
      << zone("Evil/Zone", "+0500", "FREQ=YEARLY;BYMONTH=1,2,3,4,5,6,7,8,9,10,11,12;BYHOUR=1,2,3")
      << zone("Custom/Plus5", "+0500", "FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU") << event("berlin", "Europe/Berlin")
      << event("evil", "Evil/Zone") << event("plus5", "Custom/Plus5") << "END:VCALENDAR\r\n";
  auto start = std::chrono::steady_clock::now();
  auto folder = CalendarFolder::load(dir.path());
  auto events = folder.events(ms("2026-03-01T00:00:00Z"), ms("2026-03-31T00:00:00Z"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(seen(events), (std::vector<Seen>{{"berlin", ms("2026-03-10T09:00:00Z"), ms("2026-03-10T09:00:00Z")},
                                             {"evil", ms("2026-03-10T01:00:00Z"), ms("2026-03-10T01:00:00Z")},
                                             {"plus5", ms("2026-03-10T05:00:00Z"), ms("2026-03-10T05:00:00Z")}}));
  EXPECT_TRUE(log.contains("[Calendar] Ignoring time zone Europe/Berlin in zones.ics: its rules change too often"))
      << ::testing::PrintToString(log.lines());
  EXPECT_TRUE(log.contains("Ignoring time zone Evil/Zone"));
  EXPECT_FALSE(log.contains("Custom/Plus5"));
}

// A file far larger than any calendar (sparse, 8 GB) and a link that loops are skipped with a log
// line each; the other files are read.
TEST_F(IcsTest, OversizedAndLoopingEntriesAreSkipped) {
  testsupport::TempDir dir;
  std::ofstream(dir.path() / "a.ics", std::ios::binary)
      << "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:a\r\nSUMMARY:A\r\nDTSTART:20260310T090000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  { std::ofstream(dir.path() / "x.ics", std::ios::binary) << "BEGIN:VCALENDAR\r\n"; }
  fs::resize_file(dir.path() / "x.ics", std::uintmax_t(8) << 30);
  fs::create_symlink("loop.ics", dir.path() / "loop.ics");
  auto folder = CalendarFolder::load(dir.path());
  auto cals = folder.calendars();
  ASSERT_EQ(cals.size(), 1u);
  EXPECT_EQ(cals[0].id, "a.ics");
  EXPECT_EQ(folder.events(ms("2026-03-10T09:00:00Z"), ms("2026-03-10T09:00:00Z")).size(), 1u);
  EXPECT_TRUE(log.contains("[Calendar] Skipping calendar file x.ics: it is larger than 20 MB"))
      << ::testing::PrintToString(log.lines());
  EXPECT_TRUE(log.contains("[Calendar] Skipping calendar file loop.ics: it cannot be examined"));
}

}  // namespace
