// The program's assembly gives every calendar command its body.
#include "auth/token_store/keyring.h"
#include "dispatch/dispatch.h"
#include "lib/run.h"
#include "support/commands.h"
#include "support/test_app.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace {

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
  EXPECT_EQ(call("request_calendar_permission", core::json::object()).value, "granted");
  EXPECT_EQ(call("get_calendars", core::json::object()).value, core::json::array());
}

// Calendar expansions and network transfers run on threads of their own: with every thread of
// both kinds held (and more jobs queued than the general pool has threads), the token, chat and
// calendar-list commands still answer.
TEST(CalendarAssembly, StalledSlowWorkLeavesTheOtherCommandsAnswering) {
  testsupport::TestApp t;
  t.app->manage<auth::token_store::Keyring>(std::make_shared<auth::token_store::MemoryKeyring>());
  dispatch::Dispatcher d{t.app};
  ostrel::register_commands(d);
  std::filesystem::create_directories(t.app_data() / "calendars");

  auto& rt = t.app->runtime();
  runtime::Event release;
  std::vector<runtime::Task> stalled;
  for (auto kind : {runtime::BlockingKind::Calendar, runtime::BlockingKind::Network})
    for (int i = 0; i < 8; ++i)
      stalled.push_back(rt.spawn([&rt, &release, kind]() -> runtime::Awaitable<void> {
        auto hold = [&release] { release.wait_blocking(); };
        co_await rt.spawn_blocking(kind, std::move(hold));
      }));
  // A meeting read queued behind them waits for its own kind only.
  auto upcoming = testsupport::start_command(d, "get_upcoming_meetings");

  const std::pair<const char*, core::json> calls[] = {
      {"is_authenticated", core::json::object()},
      {"load_chat_history", {{"recordingId", "r1"}}},
      {"get_calendars", core::json::object()},
  };
  for (const auto& [name, args] : calls) {
    auto reply = testsupport::start_command(d, name, args);
    ASSERT_EQ(reply.wait_for(std::chrono::seconds(20)), std::future_status::ready) << name;
    EXPECT_TRUE(reply.get().ok) << name;
  }
  EXPECT_EQ(upcoming.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  release.set();
  ASSERT_EQ(upcoming.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(upcoming.get().value, core::json::array());
  for (auto& task : stalled) EXPECT_TRUE(task.join_blocking_for(std::chrono::seconds(20)));
}

}  // namespace
