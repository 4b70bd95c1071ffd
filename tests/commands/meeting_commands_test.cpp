// The meeting-detection commands through the dispatcher: the loop's start and stop with a scripted
// pass, the manual pass, and the six settings through the state and "settings.json".
#include "commands/meeting/meeting_commands.h"
#include "state/app_state.h"
#include "support/commands.h"
#include "support/log_capture.h"
#include "support/test_app.h"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <future>
#include <sstream>

namespace md = meeting_detector;
namespace fs = std::filesystem;
using core::json;
using namespace std::chrono_literals;

namespace {

// A file that cannot be opened gives an empty string, on which json::parse then throws, so a
// missing settings file still fails the test.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The verdicts the next passes answer (nothing once they run out) and the modes they ran in.
struct Script {
  // Taken by the pass and by will_answer, because a loop may be in a pass while the test adds a
  // verdict.
  std::mutex m;
  std::deque<md::MeetingInfo> verdicts;
  std::vector<md::DetectionMode> modes;
};

struct MeetingCommands : ::testing::Test, testsupport::CommandCalls<MeetingCommands> {
  testsupport::TestApp t;
  // Shared with the installed pass, which keeps its own reference, so a pass that ends late does
  // not touch a destroyed script.
  std::shared_ptr<Script> script = std::make_shared<Script>();
  dispatch::Dispatcher d{t.app};
  std::shared_ptr<state::StateMutex> st;

  void SetUp() override {
    st = std::make_shared<state::StateMutex>(state::AppState::create(t.app, [](const core::AppHandle&) { return nullptr; }));
    // The app and the fixture hold the same state object, so a test can look at cells and at the
    // task behind the commands.
    t.app->manage(st);
    auto s = script;
    d.install(commands::meeting::meeting_commands(
        [s](const core::AppHandle&, md::DetectionMode mode) -> runtime::Awaitable<md::MeetingInfo> {
          // No co_await follows, so the lock is not carried over a suspension, where the coroutine
          // might resume on another thread.
          std::lock_guard l(s->m);
          s->modes.push_back(mode);
          if (s->verdicts.empty()) co_return md::MeetingInfo{};
          auto v = s->verdicts.front();
          s->verdicts.pop_front();
          co_return v;
        }));
  }
  // Ends a loop that a test left running, for instance after a failed ASSERT, while the members it
  // uses still exist. Without a loop the command does no harm.
  void TearDown() override { call("stop_meeting_detection"); }

  std::string fails(const std::string& name, json args) {
    auto r = call(name, std::move(args));
    EXPECT_FALSE(r.ok) << name;
    return r.error;
  }
  void will_answer(md::MeetingInfo v) {
    std::lock_guard l(script->m);
    script->verdicts.push_back(std::move(v));
  }
};

const md::MeetingInfo kMeeting{true, "Zoom", 0.98f, std::nullopt, "network+mic+camera"};

TEST_F(MeetingCommands, StartRunsOneLoopStopEndsItAndTheFlagStays) {
  testsupport::LogCapture logs("commands::meeting");
  EXPECT_EQ(ok("get_meeting_detection_status"), false);
  // Queued before the start, so that the loop's first pass already finds the meeting.
  will_answer(kMeeting);
  EXPECT_EQ(ok("start_meeting_detection"), nullptr);
  // A second start also answers null, but it only logs that a loop is running and adds none.
  EXPECT_EQ(ok("start_meeting_detection"), nullptr);
  EXPECT_TRUE(logs.contains("info [MeetingDetect] Already running"));
  // The loop works in its own time. Waiting for the last of the three events makes the list below
  // complete, and the ASSERT protects the access to the first event.
  ASSERT_TRUE(t.shell->wait_for("meeting-suggest-recording", 5s));
  EXPECT_EQ(t.shell->event_names(),
            (std::vector<std::string>{"meeting-detected", "meeting-auto-show", "meeting-suggest-recording"}));
  EXPECT_EQ(t.shell->events()[0].payload, md::to_json(kMeeting));
  EXPECT_EQ(ok("get_meeting_detection_status"), true);

  EXPECT_EQ(ok("stop_meeting_detection"), nullptr);
  EXPECT_TRUE(logs.contains("info [MeetingDetect] Meeting detection stopped"));
  // Stopping removes the task but leaves the status at true, so the status does not tell whether a
  // loop is running.
  EXPECT_FALSE(st->lock_blocking()->detection_task.has_value());
  EXPECT_EQ(ok("get_meeting_detection_status"), true);

  // A new loop starts outside a meeting and announces it again.
  t.shell->clear();
  will_answer(kMeeting);
  ok("start_meeting_detection");
  // The status is still true from the first loop. A loop that took it over would see no change and
  // announce nothing.
  EXPECT_TRUE(t.shell->wait_for("meeting-auto-show", 5s));
  ok("stop_meeting_detection");
  ok("stop_meeting_detection");  // nothing to stop: both lines again, null
  // Events were cleared before the second loop, so this counts its announcements alone; the passes
  // after the one queued verdict add none.
  EXPECT_EQ(t.shell->count("meeting-detected"), 1);
}

TEST_F(MeetingCommands, ManualPassUsesTheModeAndChangesNothing) {
  testsupport::LogCapture logs("commands::meeting");
  // The link carries a query with a pin. The caller gets it whole, but it must not show up in the
  // log.
  will_answer({true, "Google Meet", 0.95f, "https://meet.google.com/abc-defg-hij?authuser=1&pin=42", "browser_url"});
  ok("set_advanced_detection", {{"enabled", true}});
  auto v = ok("check_meeting_now");
  EXPECT_EQ(v["app_name"], "Google Meet");
  EXPECT_EQ(v["meeting_url"], "https://meet.google.com/abc-defg-hij?authuser=1&pin=42");
  // 0.95f widened to a double is 0.94999998..., so finding "0.949" would mean that the reply shows
  // the widened value instead of the short one.
  EXPECT_EQ(v.dump().find("0.949"), std::string::npos);
  EXPECT_TRUE(logs.contains("Manual check: MeetingInfo { is_active: true, app_name: Some(\"Google Meet\")"));
  EXPECT_FALSE(logs.contains("pin=42"));
  // Exactly one pass ran, and in the mode set just before, so the manual check reads the current
  // setting.
  EXPECT_EQ(script->modes, std::vector<md::DetectionMode>{md::DetectionMode::Advanced});
  // The verdict was an active meeting, yet the status stays false and no event goes out: a manual
  // pass only answers its caller.
  EXPECT_EQ(ok("get_meeting_detection_status"), false);
  EXPECT_TRUE(t.shell->events().empty());
}

TEST_F(MeetingCommands, SettingsRoundTripThroughTheStateAndTheStore) {
  testsupport::LogCapture logs("commands::meeting");
  // Nothing has been saved yet, so these six are the defaults.
  EXPECT_EQ(ok("get_advanced_detection"), false);
  EXPECT_EQ(ok("get_detection_sensitivity"), "high");
  EXPECT_EQ(ok("get_auto_record_threshold"), "high");
  EXPECT_EQ(ok("get_auto_record_on_meeting"), false);
  EXPECT_EQ(ok("get_auto_stop_enabled"), false);
  EXPECT_EQ(ok("get_meeting_end_grace_period"), 30);

  ok("set_advanced_detection", {{"enabled", true}});
  ok("set_detection_sensitivity", {{"level", "VeryHigh"}});
  // This is no known level. The call still succeeds, and the threshold reads "high" afterwards, as
  // it did before.
  ok("set_auto_record_threshold", {{"level", "sometimes"}});
  ok("set_auto_record_on_meeting", {{"enabled", true}});
  ok("set_auto_stop_enabled", {{"enabled", true}});
  ok("set_meeting_end_grace_period", {{"seconds", 0}});
  EXPECT_EQ(ok("get_advanced_detection"), true);
  EXPECT_EQ(ok("get_detection_sensitivity"), "veryhigh");
  EXPECT_EQ(ok("get_auto_record_threshold"), "high");
  EXPECT_EQ(ok("get_auto_record_on_meeting"), true);
  EXPECT_EQ(ok("get_auto_stop_enabled"), true);
  EXPECT_EQ(ok("get_meeting_end_grace_period"), 0);
  // The log shows the level as the caller wrote it, while state and store hold the lower-case
  // form.
  EXPECT_TRUE(logs.contains("info [MeetingDetect] set_detection_sensitivity: VeryHigh"));
  EXPECT_TRUE(logs.contains("info [MeetingDetect] set_meeting_end_grace_period: 0"));

  auto saved = json::parse(slurp(t.app_data() / "settings.json"));
  // The whole file is compared, so a setter that wrote a further key or missed its own would show
  // up.
  EXPECT_EQ(saved, (json{{"advanced_detection", true},
                         {"detection_sensitivity", "veryhigh"},
                         {"auto_record_threshold", "high"},
                         {"auto_record_on_meeting", true},
                         {"auto_stop_enabled", true},
                         {"meeting_end_grace_period", 0}}));
  // This spelling only has to be accepted; the next call replaces it before the file is read.
  ok("set_detection_sensitivity", {{"level", "very_high"}});
  ok("set_detection_sensitivity", {{"level", "LOW"}});
  ok("set_advanced_detection", {{"enabled", false}});
  EXPECT_EQ(json::parse(slurp(t.app_data() / "settings.json"))["detection_sensitivity"], "low");
  // A later start reads what was stored.
  auto again = state::AppState::create(t.app, [](const core::AppHandle&) { return nullptr; });
  EXPECT_EQ(again.detection_sensitivity->get(), md::ConfidenceLevel::Low);
  EXPECT_EQ(again.detection_mode->get(), md::DetectionMode::Basic);
  // The stored zero comes back as zero: it is not mistaken for a missing value, which would give
  // the default of 30.
  EXPECT_EQ(again.meeting_end_grace_period->get(), 0u);

  // Arguments of the wrong kind fail before the body runs.
  for (auto [name, args] : std::vector<std::pair<const char*, json>>{
           {"set_meeting_end_grace_period", {{"seconds", -1}}},
           {"set_meeting_end_grace_period", {{"seconds", 1.5}}},
           {"set_auto_stop_enabled", {{"enabled", "true"}}},
           {"set_detection_sensitivity", {{"level", 3}}},
           {"set_advanced_detection", json::object()}})
    EXPECT_EQ(fails(name, args).rfind("invalid args `", 0), 0u) << name;
  // The refused calls with -1 and 1.5 left the earlier value alone.
  EXPECT_EQ(ok("get_meeting_end_grace_period"), 0);
}

TEST_F(MeetingCommands, AFailedSaveIsReportedAndTheOldValueComesBackAtTheNextStart) {
  ok("set_detection_sensitivity", {{"level", "low"}});
  const auto file = t.app_data() / "settings.json";
  fs::rename(file, t.app_data() / "kept.json");
  // A folder that is not empty takes the file's name, so the next save cannot put its file there.
  // The last good file is kept aside meanwhile.
  fs::create_directories(file / "in-the-way");
  auto error = fails("set_detection_sensitivity", {{"level", "medium"}});
  EXPECT_EQ(error.rfind("Failed to write ", 0), 0u) << error;
  EXPECT_EQ(ok("get_detection_sensitivity"), "medium");  // the cell holds the new value
  fs::remove_all(file);
  fs::rename(t.app_data() / "kept.json", file);
  // A new app over the same data folder plays the restart. The first app's store was opened before
  // the failure, so it would not show what a fresh start reads from disk.
  auto app2 = core::App::create({t.rt, t.shell, [dir = t.app_data()] { return dir; }});
  auto after_restart = state::AppState::create(app2, [](const core::AppHandle&) { return nullptr; });
  EXPECT_EQ(after_restart.detection_sensitivity->get(), md::ConfidenceLevel::Low);
}

TEST_F(MeetingCommands, AStoreThatCannotBeOpenedFailsTheSetter) {
  // The store never opened: its file is a folder.
  testsupport::TempDir dir;
  fs::create_directories(dir.path() / "settings.json");
  auto app = core::App::create({t.rt, t.shell, [p = dir.path()] { return p; }});
  auto st2 = std::make_shared<state::StateMutex>(state::AppState::create(app, [](const core::AppHandle&) { return nullptr; }));
  // The second app has its own state and dispatcher, so the call cannot reach the fixture's
  // working store.
  app->manage(st2);
  dispatch::Dispatcher d2{app};
  d2.install(commands::meeting::meeting_commands());
  auto r = testsupport::call_command(d2, "set_auto_stop_enabled", {{"enabled", true}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error.rfind("Failed to get settings store: Failed to load settings.json", 0), 0u) << r.error;
  // The setter changes the cell before it turns to the store, so the new value holds for this run
  // although the call failed.
  EXPECT_TRUE(st2->lock_blocking()->auto_stop_enabled->get());
}

TEST_F(MeetingCommands, RealProbesAnswerThroughTheDispatcher) {
  dispatch::Dispatcher real{t.app};
  // Without an argument the commands use their own detection pass in place of the scripted one.
  real.install(commands::meeting::meeting_commands());
  auto ask = [&](const char* name) {
    auto r = testsupport::call_command(real, name);
    EXPECT_TRUE(r.ok) << name << ": " << r.error;
    return r.result();
  };
  auto v = ask("check_meeting_now");
  std::vector<std::string> keys;
  for (auto& [k, _] : v.items()) keys.push_back(k);
  // What the probes find depends on the machine, so only the fields and their order are checked,
  // not their values.
  EXPECT_EQ(keys, (std::vector<std::string>{"is_active", "app_name", "confidence", "meeting_url", "detection_method"}));
  EXPECT_TRUE(ask("check_automation_access").is_boolean());
  EXPECT_EQ(ask("request_automation_access"), nullptr);
}

}  // namespace
