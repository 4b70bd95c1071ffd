// The meeting-link rules, the colour rule and the choice of current and upcoming meetings.
#include "calendar/calendar.h"
#include "calendar/ics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>

namespace {

using calendar::CalendarEvent;

// Checks the calendar's pure rules on values built in memory: finding meeting links, turning
// colour components into bytes, choosing meetings and writing records as JSON. Most tests walk a
// table of inputs with expected results and print a label on failure. Link search, colour
// conversion and meeting choice are called directly, with no folder loaded and the current time
// passed in as a number.
CalendarEvent event_with(std::optional<std::string> location, std::optional<std::string> notes) {
  CalendarEvent e;
  e.location = std::move(location);
  e.notes = std::move(notes);
  return e;
}

// The two expectations are separate because a text can name a meeting host without giving a link:
// video is then true while url stays empty.
struct LinkCase {
  const char* what;
  std::optional<std::string> location;
  std::optional<std::string> notes;
  bool video;
  std::optional<std::string> url;
};

TEST(MeetingLinks, ExtractionAndVideoTest) {
  const LinkCase cases[] = {
      {"label, link with query, parenthesised passcode",
       "Zoom: https://us02web.zoom.us/j/81234567890?pwd=aBcD1234 (Passcode: 998877)", std::nullopt, true,
       "https://us02web.zoom.us/j/81234567890?pwd=aBcD1234"},
      {"angle brackets", std::nullopt, "Join <https://meet.google.com/abc-defg-hij> now", true,
       "https://meet.google.com/abc-defg-hij"},
      {"square brackets", "[https://zoom.us/j/123]", std::nullopt, true, "https://zoom.us/j/123"},
      {"parentheses", "(https://teams.microsoft.com/l/meetup-join/19%3ameeting)", std::nullopt, true,
       "https://teams.microsoft.com/l/meetup-join/19%3ameeting"},
      {"no scheme: a video meeting without a link", "zoom.us/j/123456", std::nullopt, true, std::nullopt},
      {"the last http before the pattern belongs to another link", std::nullopt,
       "Agenda https://example.com/agenda teams.microsoft.com/l/meetup-join/abc", true, "https://example.com/agenda"},
      {"table order wins over text order", std::nullopt,
       "Teams https://teams.microsoft.com/l/meetup-join/abc or Zoom https://zoom.us/j/42", true,
       "https://zoom.us/j/42"},
      {"a pattern's first occurrence decides for that pattern", std::nullopt, "zoom.us/j/1 or https://zoom.us/j/2",
       true, std::nullopt},
      {"capitals match but give no link", "HTTPS://ZOOM.US/J/123", std::nullopt, true, std::nullopt},
      {"location wins over notes", "https://meet.google.com/loc", "https://zoom.us/j/notes", true,
       "https://meet.google.com/loc"},
      {"notes when the location has none", "Room 4", "https://meet.jit.si/Team", true, "https://meet.jit.si/Team"},
      {"no-break space ends the link", "https://zoom.us/j/1\u00A0next", std::nullopt, true, "https://zoom.us/j/1"},
      {"ideographic space ends the link", "https://zoom.us/j/1\u3000next", std::nullopt, true, "https://zoom.us/j/1"},
      {"Kelvin sign folds to k: matched in place", "\u212A\u212A\u212A\u212A https://zoom.us/j/42", std::nullopt,
       true, "https://zoom.us/j/42"},
      {"Kelvin sign inside a host", "https://slac\u212A.com/call/T1", std::nullopt, true,
       "https://slac\u212A.com/call/T1"},
      {"dotted capital I folds longer", "\u0130\u0130\u0130 https://zoom.us/j/7 x", std::nullopt, true,
       "https://zoom.us/j/7"},
      {"Teams without trailing slash", "https://teams.microsoft.com/l/meetup-join", std::nullopt, true,
       "https://teams.microsoft.com/l/meetup-join"},
      {"a plain web page", "https://example.com/meeting", "Room 5", false, std::nullopt},
      {"nothing", std::nullopt, std::nullopt, false, std::nullopt},
      {"pattern split by the joining blank", "zoom.us/j", "/1", false, std::nullopt},
  };
  // Both functions get the same location and notes. In the last case the two are joined by a
  // blank, giving "zoom.us/j /1", which doesn't contain "zoom.us/j/", so neither function finds a
  // meeting.
  for (const auto& c : cases) {
    EXPECT_EQ(calendar::is_video_meeting(event_with(c.location, c.notes)), c.video) << c.what;
    EXPECT_EQ(calendar::extract_meeting_url(c.location, c.notes), c.url) << c.what;
  }
}

// The table's order is part of the behaviour, since an earlier pattern wins over one that comes
// first in the text. Adding or moving an entry changes the size or positions pinned here.
TEST(MeetingLinks, EveryPatternIsLowerCaseHostAndPath) {
  const auto& p = calendar::meeting_link_patterns();
  ASSERT_EQ(p.size(), 24u);
  EXPECT_EQ(p[0], "zoom.us/j/");
  EXPECT_EQ(p[4], "teams.microsoft.com/l/meetup-join");
  for (auto pattern : p) {
    EXPECT_NE(pattern.find('/'), std::string_view::npos) << pattern;
    for (char ch : pattern) EXPECT_FALSE(ch >= 'A' && ch <= 'Z') << pattern;
    // Each pattern is found as a link in a text of its own.
    std::string link = "https://" + std::string(pattern) + "x";
    EXPECT_EQ(calendar::extract_meeting_url(link, std::nullopt), link) << pattern;
  }
}

TEST(MeetingLinks, FindIgnoringCaseReportsOriginalPositions) {
  const std::tuple<std::string, std::string, std::size_t> cases[] = {
      {"abc ZOOM.us/j/", "zoom.us/j/", 4},
      {"\u212Aabc zoom.us/j/", "zoom.us/j/", 7},
      {"\u0130 zoom.us/j/", "zoom.us/j/", 3},
      {"slac\u212A.com/call/", "slack.com/call/", 0},
      {"zoom.us/", "zoom.us/j/", std::string::npos},
      {"\xff\xfe zoom.us/j/", "zoom.us/j/", 3},  // invalid bytes match nothing but keep their place
  };
  for (const auto& [text, pattern, at] : cases) EXPECT_EQ(calendar::find_ignoring_case(text, pattern), at) << text;
}

// A null pointer or fewer than two components gives mid grey, two repeat the first as a grey
// level, and three or more use the first three as red, green and blue.
TEST(Colors, ComponentRule) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::vector<double> c;
    bool null;
    calendar::Rgb want;
  };
  // Values are clamped to 0..1, with NaN taken as 0, then multiplied by 255 and cut down, not
  // rounded: 0.5 gives 127.5 and so 127. A fourth component has no effect.
  const Case cases[] = {
      {{}, true, {128, 128, 128}},
      {{0.3}, false, {128, 128, 128}},
      {{0.5, 1.0}, false, {127, 127, 127}},
      {{1.0, 1.0}, false, {255, 255, 255}},
      {{1.0, 0.0, 0.5}, false, {255, 0, 127}},
      {{-0.2, nan, 1.5}, false, {0, 0, 255}},
      {{0.2, 0.4, 0.6, 0.1}, false, {51, 102, 153}},
  };
  for (const auto& k : cases)
    EXPECT_EQ(calendar::color_from_components(k.null ? nullptr : k.c.data(), k.c.size()), k.want) << k.c.size();
}

TEST(Colors, PropertyValues) {
  // Passes an empty component list on as null, so an unreadable value would come out as the
  // default grey.
  auto rgb = [](std::string_view v) {
    auto c = calendar::ics::color_components(v);
    return calendar::color_from_components(c.empty() ? nullptr : c.data(), c.size());
  };
  EXPECT_EQ(rgb("#FF8000"), (calendar::Rgb{255, 128, 0}));
  // Each digit of the short form is doubled: f80 becomes ff, 88, 00, which is 255, 136, 0.
  EXPECT_EQ(rgb("#f80"), (calendar::Rgb{255, 136, 0}));
  EXPECT_EQ(rgb("#11223380"), (calendar::Rgb{17, 34, 51}));
  EXPECT_EQ(calendar::ics::color_components("#11223380").size(), 4u);
  EXPECT_EQ(rgb("turquoise"), (calendar::Rgb{64, 224, 208}));
  EXPECT_EQ(rgb(" DarkSlateGrey "), (calendar::Rgb{47, 79, 79}));
  // Checked on the components themselves, because through rgb a rejected value would look like a
  // valid grey.
  for (auto bad : {"", "#12345", "#GG0000", "blurple", "#"})
    EXPECT_TRUE(calendar::ics::color_components(bad).empty()) << bad;
  // Every byte survives the round trip through components.
  for (int b = 0; b < 256; ++b) {
    // Exactly enough for "#", six digits and the terminating zero.
    char hex[8];
    std::snprintf(hex, sizeof hex, "#%02x%02x%02x", b, 255 - b, b);
    // Since the conversion cuts fractions off, a component landing just below its whole number
    // would lose one here. Green runs opposite to red and blue, so a mixed-up channel shows too.
    EXPECT_EQ(rgb(hex), (calendar::Rgb{std::uint8_t(b), std::uint8_t(255 - b), std::uint8_t(b)})) << hex;
  }
}

// The video flag works through the location alone: the event counts as a meeting because its link
// is found there.
CalendarEvent timed(std::string title, std::int64_t start, std::int64_t end, bool video, bool all_day = false) {
  CalendarEvent e;
  e.title = std::move(title);
  e.start_time = start;
  e.end_time = end;
  e.is_all_day = all_day;
  if (video) e.location = "https://zoom.us/j/1";
  return e;
}

// The first event in list order that is not all-day, has a video link and contains now is chosen.
// Each of the first three entries fails exactly one of these conditions.
TEST(MeetingChoice, CurrentMeeting) {
  const std::int64_t now = 1'000'000;
  std::vector<CalendarEvent> events = {
      timed("all day", 0, 2'000'000, true, true),
      timed("no link", now - 10, now + 10, false),
      timed("ended", now - 100, now - 1, true),
      timed("long running", now - 7'200'000, now + 600'000, true),
      timed("later match", now, now, true),
  };
  // "later match" also qualifies and starts nearer to now, but list order decides.
  EXPECT_EQ(calendar::pick_current_meeting(events, now)->title, "long running");
  events.erase(events.begin() + 3);
  EXPECT_EQ(calendar::pick_current_meeting(events, now)->title, "later match");  // both bounds inclusive
  // At 1,000,001 "later match" is over by one millisecond. "no link" is still running, yet can't
  // be chosen.
  EXPECT_FALSE(calendar::pick_current_meeting(events, now + 1).has_value());
}

// All-day events are dropped whatever the flag says; the flag only decides whether events without
// a video link are dropped too. The rest are sorted by start time.
TEST(MeetingChoice, UpcomingFilterAndStableOrder) {
  std::vector<CalendarEvent> events = {
      timed("late", 500, 600, true),       timed("tie first", 100, 200, true), timed("plain", 50, 60, false),
      timed("tie second", 100, 150, true), timed("all day", 0, 1000, true, true),
  };
  auto titles = [](const std::vector<CalendarEvent>& v) {
    std::vector<std::string> out;
    for (auto& e : v) out.push_back(e.title);
    return out;
  };
  // "tie first" ends at 200 and "tie second" at 150, so equal starts keep their input order and
  // the end time plays no part.
  EXPECT_EQ(titles(calendar::pick_upcoming_meetings(events, true)),
            (std::vector<std::string>{"tie first", "tie second", "late"}));
  EXPECT_EQ(titles(calendar::pick_upcoming_meetings(events, false)),
            (std::vector<std::string>{"plain", "tie first", "tie second", "late"}));
}

// Whole strings are compared, so key order counts as well as content. Unset optionals leave their
// key out, down to an attendee written as {}.
TEST(Records, JsonForms) {
  CalendarEvent e;
  e.id = "u1";
  e.title = "T";
  e.start_time = -5;
  // This is 2^53 + 1, which a double can't hold, so the exact digits prove that times stay
  // integers on the way out.
  e.end_time = 9'007'199'254'740'993;
  e.attendees = {{std::nullopt, std::nullopt}, {"Ann", "a@x"}};
  EXPECT_EQ(calendar::to_json(e).dump(),
            R"({"id":"u1","title":"T","start_time":-5,"end_time":9007199254740993,"is_all_day":false,)"
            R"("attendees":[{},{"name":"Ann","email":"a@x"}]})");
  e.location = "L";
  e.notes = "N";
  // An empty name that is set is still written, unlike an unset one.
  e.calendar_name = "";
  e.calendar_color = calendar::Rgb{1, 2, 3};
  e.meeting_url = "https://zoom.us/j/1";
  e.attendees.clear();
  EXPECT_EQ(calendar::to_json(e).dump(),
            R"({"id":"u1","title":"T","start_time":-5,"end_time":9007199254740993,"location":"L","notes":"N",)"
            R"("is_all_day":false,"calendar_name":"","calendar_color":[1,2,3],"attendees":[],)"
            R"("meeting_url":"https://zoom.us/j/1"})");
  calendar::Calendar c{"work.ics", "Work", {255, 128, 0}, false, true};
  EXPECT_EQ(calendar::to_json(c).dump(),
            R"({"id":"work.ics","title":"Work","color":[255,128,0],"is_subscribed":false,"allows_modifications":true})");
  EXPECT_EQ(calendar::to_json(calendar::CalendarPermissionStatus::NotDetermined), "notDetermined");
  // Unlike the JSON form, which starts in lower case, this name keeps the enumerator's own
  // spelling.
  EXPECT_EQ(calendar::status_variant_name(calendar::CalendarPermissionStatus::Restricted), "Restricted");
}

}  // namespace
