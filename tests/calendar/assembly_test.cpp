// The program's assembly gives every calendar command its body.
#include "dispatch/dispatch.h"
#include "lib/run.h"
#include "support/commands.h"
#include "support/test_app.h"

#include <gtest/gtest.h>

#include <future>

namespace {

// Registers the program's commands on a dispatcher and calls the calendar ones by name, checking
// each reply's value or error. The calls share one app, so their order matters: the three reads
// must come before the permission request to see the refusal.
TEST(CalendarAssembly, EveryCalendarCommandHasItsBody) {
  testsupport::TestApp t;
  dispatch::Dispatcher d{t.app};
  ostrel::register_commands(d);
  auto call = [&](const std::string& name, core::json args) {
    return testsupport::call_command(d, name, std::move(args));
  };
  const core::json event = {{"id", "e"}, {"title", "t"}, {"start_time", 0}, {"end_time", 0},
                            {"is_all_day", false}, {"attendees", core::json::array()},
                            {"location", "https://zoom.us/j/1"}};
  EXPECT_EQ(call("check_calendar_permission", core::json::object()).value, "notDetermined");
  EXPECT_EQ(call("get_calendars", core::json::object()).error, "Calendar permission not granted");
  EXPECT_EQ(call("get_current_meeting", core::json::object()).error, "Calendar permission not granted");
  EXPECT_EQ(call("get_upcoming_meetings", core::json::object()).error, "Calendar permission not granted");
  EXPECT_EQ(call("is_video_meeting", {{"event", event}}).value, true);
  // The grant changes what later calls return: get_calendars, refused above, now gives an empty
  // array. is_video_meeting answered before it, as it needs no permission.
  EXPECT_EQ(call("request_calendar_permission", core::json::object()).value, "granted");
  EXPECT_EQ(call("get_calendars", core::json::object()).value, core::json::array());
}

}  // namespace
