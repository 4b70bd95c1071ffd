// The six calendar commands through the dispatcher, over real .ics files in the app data folder.
#include "commands/calendar/calendar_commands.h"

#include "core/time.h"
#include "dispatch/dispatch.h"
#include "support/commands.h"
#include "support/log_capture.h"
#include "support/test_app.h"

#include <gtest/gtest.h>

#include <fstream>
#include <algorithm>
#include <chrono>
#include <future>
#include <set>

namespace {

namespace fs = std::filesystem;
using core::json;

// An iCalendar UTC time `offset_s` seconds from now.
std::string ics_time(std::int64_t offset_s) {
  auto t = core::time::now() + std::chrono::seconds(offset_s);
  return core::time::format_utc(t, "%Y%m%dT%H%M%SZ");
}

std::string vevent(const std::string& uid, const std::string& summary, std::int64_t start_s, std::int64_t end_s,
                   const std::string& location = "") {
  std::string s = "BEGIN:VEVENT\r\nUID:" + uid + "\r\nSUMMARY:" + summary + "\r\nDTSTART:" + ics_time(start_s) +
                  "\r\nDTEND:" + ics_time(end_s) + "\r\n";
  if (!location.empty()) s += "LOCATION:" + location + "\r\n";
  return s + "END:VEVENT\r\n";
}

std::string today_all_day(const std::string& location) {
  auto now = core::time::now();
  return "BEGIN:VEVENT\r\nUID:allday\r\nSUMMARY:All day\r\nLOCATION:" + location +
         "\r\nDTSTART;VALUE=DATE:" + core::time::format_local(now - std::chrono::hours(24), "%Y%m%d") +
         "\r\nDTEND;VALUE=DATE:" + core::time::format_local(now + std::chrono::hours(48), "%Y%m%d") +
         "\r\nEND:VEVENT\r\n";
}

struct CalendarCommands : ::testing::Test, testsupport::CommandCalls<CalendarCommands> {
  testsupport::TestApp t;
  dispatch::Dispatcher d{t.app};
  fs::path folder = t.app_data() / "calendars";
  CalendarCommands() { d.install(commands::calendar::calendar_commands()); }

  void write(const std::string& file, const std::string& header, const std::string& events) {
    fs::create_directories(folder);
    std::ofstream(folder / file, std::ios::binary) << "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" << header << events
                                                   << "END:VCALENDAR\r\n";
  }
};

std::vector<std::string> titles(const json& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e["title"]);
  return out;
}

TEST_F(CalendarCommands, PermissionFollowsTheFolder) {
  testsupport::LogCapture log("calendar");
  EXPECT_EQ(ok("check_calendar_permission"), "notDetermined");
  for (auto name : {"get_calendars", "get_current_meeting", "get_upcoming_meetings"}) {
    auto r = call(name);
    EXPECT_FALSE(r.ok) << name;
    EXPECT_EQ(r.error, "Calendar permission not granted") << name;
  }
  // Arguments are read before the permission is checked.
  auto bad = call("get_upcoming_meetings", {{"hoursAhead", -1}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.error.rfind("invalid args `hoursAhead` for command `get_upcoming_meetings`: ", 0), 0u) << bad.error;
  EXPECT_FALSE(fs::exists(folder));

  // The request creates the folder; the status is then granted.
  EXPECT_EQ(ok("request_calendar_permission"), "granted");
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(log.contains("info [Calendar] Current permission status before request: NotDetermined"));
  EXPECT_EQ(ok("check_calendar_permission"), "granted");
  EXPECT_EQ(ok("request_calendar_permission"), "granted");
  EXPECT_EQ(ok("get_calendars"), json::array());
  EXPECT_EQ(ok("get_current_meeting"), nullptr);
  EXPECT_EQ(ok("get_upcoming_meetings"), json::array());

  // A folder that cannot be read as one: denied, and the request leaves it as it is.
  fs::remove(folder);
  std::ofstream(folder) << "not a folder";
  EXPECT_EQ(ok("check_calendar_permission"), "denied");
  EXPECT_EQ(ok("request_calendar_permission"), "denied");
  EXPECT_TRUE(fs::is_regular_file(folder));
  EXPECT_TRUE(log.contains("info [Calendar] Current permission status before request: Denied"));
  EXPECT_EQ(call("get_calendars").error, "Calendar permission not granted");
}

TEST_F(CalendarCommands, CalendarsAndAMalformedFile) {
  testsupport::LogCapture log("calendar");
  write("team.ics", "X-WR-CALNAME:Team\r\nX-APPLE-CALENDAR-COLOR:#3366CC\r\n", "");
  write("mine.ics", "", "");
  fs::create_directories(folder);
  std::ofstream(folder / "bad.ics") << "\x01\x02 garbage";
  EXPECT_EQ(ok("get_calendars").dump(),
            R"([{"id":"mine.ics","title":"mine","color":[128,128,128],"is_subscribed":false,"allows_modifications":true},)"
            R"({"id":"team.ics","title":"Team","color":[51,102,204],"is_subscribed":false,"allows_modifications":true}])");
  EXPECT_TRUE(log.contains("[Calendar] Skipping calendar file bad.ics"));
}

TEST_F(CalendarCommands, CurrentMeeting) {
  const std::string zoom = "Room 1 https://zoom.us/j/123?pwd=q (code 9)";
  write("work.ics", "X-WR-CALNAME:Work\r\n",
        today_all_day("https://zoom.us/j/allday") + vevent("plain", "No link", -600, 600, "Room 2") +
            vevent("long", "Long call", -7200, 600, zoom) + vevent("later", "Later call", -60, 600, zoom));
  auto now_ms = core::time::unix_millis(core::time::now());
  auto meeting = ok("get_current_meeting");
  ASSERT_TRUE(meeting.is_object()) << meeting.dump();
  EXPECT_EQ(meeting["title"], "Long call");
  EXPECT_NEAR(meeting["start_time"].get<double>(), double(now_ms - 7'200'000), 5000.0);
  json shape = meeting;
  shape["start_time"] = 0;
  shape["end_time"] = 0;
  EXPECT_EQ(shape.dump(),
            R"j({"id":"long","title":"Long call","start_time":0,"end_time":0,)j"
            R"j("location":"Room 1 https://zoom.us/j/123?pwd=q (code 9)",)j"
            R"j("is_all_day":false,"calendar_name":"Work","calendar_color":[128,128,128],"attendees":[],)j"
            R"j("meeting_url":"https://zoom.us/j/123?pwd=q"})j");

  // Without the video meetings in progress only the all-day one and the plain one remain: none.
  write("work.ics", "", today_all_day("https://zoom.us/j/allday") + vevent("plain", "No link", -600, 600, "Room 2"));
  EXPECT_EQ(ok("get_current_meeting"), nullptr);
}

TEST_F(CalendarCommands, UpcomingMeetings) {
  const std::string meet = "https://meet.google.com/abc";
  write("a.ics", "",
        vevent("t2", "Tie second in file", 7200, 9000, meet) + vevent("late", "Late", 40 * 3600, 41 * 3600, meet) +
            vevent("plain", "Plain", 3600, 5400) + vevent("far", "Beyond 48 h", 49 * 3600, 50 * 3600, meet) +
            today_all_day(meet));
  write("b.ics", "", vevent("t1", "Tie in b", 7200, 7500, meet) + vevent("soon", "Soon", 1800, 2400, meet));
  EXPECT_EQ(titles(ok("get_upcoming_meetings")),
            (std::vector<std::string>{"Soon", "Tie second in file", "Tie in b", "Late"}));
  EXPECT_EQ(titles(ok("get_upcoming_meetings", {{"hoursAhead", nullptr}, {"calendarIds", nullptr}, {"videoOnly", nullptr}})),
            (std::vector<std::string>{"Soon", "Tie second in file", "Tie in b", "Late"}));
  EXPECT_EQ(titles(ok("get_upcoming_meetings", {{"videoOnly", false}, {"hoursAhead", 72}})),
            (std::vector<std::string>{"Soon", "Plain", "Tie second in file", "Tie in b", "Late", "Beyond 48 h"}));
  EXPECT_EQ(titles(ok("get_upcoming_meetings", {{"calendarIds", {"b.ics"}}})), (std::vector<std::string>{"Soon", "Tie in b"}));
  EXPECT_EQ(ok("get_upcoming_meetings", {{"calendarIds", json::array()}}), json::array());
  EXPECT_EQ(ok("get_upcoming_meetings", {{"calendarIds", {"B.ics", "b"}}}), json::array());
  EXPECT_EQ(ok("get_upcoming_meetings", {{"hoursAhead", 0}}), json::array());

  const std::pair<json, std::string> bad[] = {
      {{{"hoursAhead", 1.5}}, "hoursAhead"},
      {{{"hoursAhead", 4294967296}}, "hoursAhead"},
      {{{"hoursAhead", "2"}}, "hoursAhead"},
      {{{"calendarIds", "a.ics"}}, "calendarIds"},
      {{{"calendarIds", {1}}}, "calendarIds"},
      {{{"videoOnly", 1}}, "videoOnly"},
      {{{"hoursAhead", -1}, {"videoOnly", 1}}, "hoursAhead"},
  };
  for (const auto& [args, key] : bad) {
    auto r = call("get_upcoming_meetings", args);
    EXPECT_FALSE(r.ok) << args.dump();
    EXPECT_EQ(r.error.rfind("invalid args `" + key + "` for command `get_upcoming_meetings`: ", 0), 0u) << r.error;
  }
}

// Rules that once hung every read: a per-second rule with a huge COUNT that started a day ago
// (267 bytes), rules that libical walks second by second between matches, a rule without an end
// and a file of thousands of per-second events. Each read ends, and the capped rules are logged
// once per read; the rules that cannot be expanded in bounded time keep their first occurrence.
TEST_F(CalendarCommands, HostileRulesAnswerInBoundedTime) {
  auto log = std::make_unique<testsupport::LogCapture>("calendar");
  auto capped_lines = [&] {
    auto l = log->lines();
    return std::count_if(l.begin(), l.end(), [](const std::string& x) { return x.find("left out later occurrences") != std::string::npos; });
  };
  auto event = [](const std::string& uid, std::int64_t start_s, const std::string& rule) {
    return "BEGIN:VEVENT\r\nUID:" + uid + "\r\nSUMMARY:" + uid + "\r\nDTSTART:" + ics_time(start_s) +
           "\r\nDTEND:" + ics_time(start_s + 1) + "\r\nRRULE:" + rule +
           "\r\nLOCATION:https://zoom.us/j/1\r\nEND:VEVENT\r\n";
  };
  write("tiny.ics", "", event("x", -86400, "FREQ=SECONDLY;COUNT=100000000"));
  auto timed = [&](json args) {
    auto start = std::chrono::steady_clock::now();
    auto r = call("get_upcoming_meetings", std::move(args));
    return std::pair{r, std::chrono::steady_clock::now() - start};
  };
  auto [tiny, took] = timed(json::object());
  ASSERT_TRUE(tiny.ok) << tiny.error;
  EXPECT_LT(took, std::chrono::seconds(30)) << "expected well within a second (the bound leaves room for a loaded machine)";
  EXPECT_FALSE(tiny.value.empty());
  EXPECT_EQ(capped_lines(), 1) << ::testing::PrintToString(log->lines());

  std::string filtered;
  for (auto rule : {"FREQ=SECONDLY;BYMONTH=1", "FREQ=MINUTELY;BYMONTH=2;BYMONTHDAY=30",
                    "FREQ=HOURLY;BYMONTH=2;BYMONTHDAY=30", "FREQ=SECONDLY;BYHOUR=3", "FREQ=DAILY;BYMONTH=2;BYMONTHDAY=30"})
    filtered += event(rule, 3600, rule);
  filtered += event("no end", 47 * 3600, "FREQ=SECONDLY");
  write("filtered.ics", "", filtered);
  std::string many;
  for (int i = 0; i < 2000; ++i) many += event("many" + std::to_string(i), -2 * 86400, "FREQ=SECONDLY;COUNT=1000000");
  write("many.ics", "", many);

  log = std::make_unique<testsupport::LogCapture>("calendar");
  auto [all, all_took] = timed({{"calendarIds", {"filtered.ics", "many.ics"}}});
  ASSERT_TRUE(all.ok) << all.error;
  EXPECT_LT(all_took, std::chrono::seconds(30));
  std::set<std::string> firsts;
  for (const auto& e : all.value)
    if (e["calendar_name"] == "filtered") firsts.insert(e["title"].get<std::string>());
  EXPECT_EQ(firsts.size(), 6u) << ::testing::PrintToString(firsts);
  EXPECT_EQ(capped_lines(), 2) << ::testing::PrintToString(log->lines());  // one line per calendar
}

TEST_F(CalendarCommands, IsVideoMeeting) {
  json minimal = {{"id", ""}, {"title", ""}, {"start_time", 0}, {"end_time", 0}, {"is_all_day", false},
                  {"attendees", json::array()}};
  EXPECT_EQ(ok("is_video_meeting", {{"event", minimal}}), false);

  json with_notes = minimal;
  with_notes["notes"] = "Join at https://meet.google.com/xyz-abcd-efg";
  with_notes["location"] = nullptr;
  with_notes["calendar_color"] = nullptr;
  with_notes["unknown"] = {1, 2};
  with_notes["attendees"] = {json::object(), {{"name", nullptr}, {"email", "a@b"}}};
  EXPECT_EQ(ok("is_video_meeting", {{"event", with_notes}}), true);

  json url_only = minimal;
  url_only["meeting_url"] = "https://zoom.us/j/1";
  url_only["title"] = "https://zoom.us/j/1";
  url_only["location"] = "";
  EXPECT_EQ(ok("is_video_meeting", {{"event", url_only}}), false);

  auto refused = [&](json event, const std::string& why) {
    auto r = call("is_video_meeting", {{"event", event}});
    EXPECT_FALSE(r.ok) << event.dump();
    EXPECT_EQ(r.error.rfind("invalid args `event` for command `is_video_meeting`: ", 0), 0u) << r.error;
    EXPECT_NE(r.error.find(why), std::string::npos) << r.error;
  };
  for (auto key : {"id", "title", "start_time", "end_time", "is_all_day", "attendees"}) {
    json e = minimal;
    e.erase(key);
    refused(e, std::string("missing field `") + key + "`");
  }
  json e = minimal;
  e["start_time"] = 1.5;
  refused(e, "expected i64");
  e = minimal;
  e["end_time"] = 9223372036854775808u;
  refused(e, "expected i64");
  e = minimal;
  e["calendar_color"] = {1, 2};
  refused(e, "invalid length 2");
  e = minimal;
  e["calendar_color"] = {1, 2, 256};
  refused(e, "expected u8");
  e = minimal;
  e["attendees"] = {"ann"};
  refused(e, "expected a map");
  auto missing = call("is_video_meeting");
  EXPECT_EQ(missing.error, "invalid args `event` for command `is_video_meeting`: command is_video_meeting missing required key event");
}

}  // namespace
