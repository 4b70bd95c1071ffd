// The detection loop's event sequences, with a scripted pass, a clock that the pause moves on and
// no sleeping.
#include "meeting_detector/loop.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

namespace md = meeting_detector;
using md::ConfidenceLevel;
using Events = std::vector<std::vector<std::string>>;

namespace {

// The flag stays true whatever the confidence, so a script steers the loop through `c` alone.
md::MeetingInfo active(float c) { return {true, "Zoom", c, std::nullopt, "network+mic"}; }
// The 0.30 sits right at the end threshold and the loop takes it as a drop: the thirty-second test
// expects "0.3 < 0.3" in the log for it.
md::MeetingInfo background() { return {false, "Zoom", 0.30f, std::nullopt, "background_only"}; }
// A default verdict carries confidence 0, which is what the end message prints in the recovery
// test.
md::MeetingInfo nothing() { return {}; }

// The cells and `modes` outlive a call of `run`, so a second run in the same test begins with the
// settings the first one left behind.
struct LoopTest : ::testing::Test {
  runtime::Runtime rt{2, 1};
  // The values go in by position, and several share a type, so swapping two of them would still
  // compile. The tests build on these defaults: Basic mode, both levels High, all flags off, 30 s
  // of grace.
  md::LoopCells cells{runtime::make_shared_cell(false),
                      runtime::make_shared_cell(false),
                      runtime::make_shared_cell(md::DetectionMode::Basic),
                      runtime::make_shared_cell(ConfidenceLevel::High),
                      runtime::make_shared_cell(ConfidenceLevel::High),
                      runtime::make_shared_cell(false),
                      runtime::make_shared_cell<std::uint64_t>(30)};
  // One entry per pass, holding the mode the loop handed to it; entries of later runs are
  // appended.
  std::vector<md::DetectionMode> modes;
  // Called in each pass with its index, after the loop read the settings: a change reaches the
  // next pass.
  std::function<void(std::size_t)> before = [](std::size_t) {};

  // Runs one loop over `script` (one verdict per pass, 3 s apart) and answers each pass's events.
  Events run(std::vector<md::MeetingInfo> script) {
    auto running = std::make_shared<std::atomic<bool>>(true);
    // Starts at the real time but moves only in the pause hook, so pass i sees exactly 3 * i
    // seconds since the start.
    auto now = std::make_shared<runtime::TimePoint>(runtime::Clock::now());
    auto events = std::make_shared<Events>();
    auto next = std::make_shared<std::size_t>(0);
    md::LoopHooks h;
    // The coroutine reads its captures from the closure, which therefore has to stay alive until
    // the pass has finished. The counters are shared pointers so that all hooks work on the same
    // state.
    h.pass = [this, script, running, next, events](md::DetectionMode mode) -> runtime::Awaitable<md::MeetingInfo> {
      before(*next);
      modes.push_back(mode);
      // Opens this pass's list before the verdict goes back: what the loop emits for the verdict
      // lands in `back()`, and a pass without events shows up as {}.
      events->emplace_back();
      auto v = script.at((*next)++);
      // Cleared while the last verdict is being handed out. The loop still acts on that verdict,
      // so events of the last pass are part of the answer; one pass too many would make `at`
      // throw.
      if (*next == script.size()) running->store(false);
      co_return v;
    };
    h.emit = [events](const std::string& e, const core::json& payload) {
      events->back().push_back(e);
      if (e == "meeting-detected" || e == "meeting-suggest-recording") {
        EXPECT_TRUE(payload.is_object()) << e;
      }
    };
    h.now = [now] { return *now; };
    h.pause = [now]() -> runtime::Awaitable<void> {
      *now += std::chrono::seconds(3);
      co_return;
    };
    rt.block_on(md::run_detection_loop(running, cells, h));
    return *events;
  }
};

// The lists are compared element by element, so the order of the events is part of what is tested.
// A start differs only in its last event, and an automatic stop comes before the hide.
const std::vector<std::string> kStart = {"meeting-detected", "meeting-auto-show", "meeting-suggest-recording"};
const std::vector<std::string> kStartAuto = {"meeting-detected", "meeting-auto-show", "auto-start-recording"};
const std::vector<std::string> kEnd = {"meeting-ended", "meeting-auto-hide"};
const std::vector<std::string> kEndStop = {"meeting-ended", "auto-stop-recording", "meeting-auto-hide"};

TEST_F(LoopTest, StartWithAutoRecordOffSuggestsAndSetsTheFlag) {
  testsupport::LogCapture logs("commands::meeting");
  // The second 0.98 gives an empty list because the meeting is already running.
  EXPECT_EQ(run({nothing(), active(0.98f), active(0.98f)}), (Events{{}, kStart, {}}));
  EXPECT_TRUE(cells.meeting_active->get());
  // The confidence meets every threshold: the log says why no recording starts.
  EXPECT_TRUE(logs.contains("info [MeetingDetect] Auto-record is off (confidence: 0.98) - showing recording suggestion"));
  EXPECT_FALSE(logs.contains("below auto-record threshold"));
}

TEST_F(LoopTest, SensitivityDecidesTheStartOnly) {
  // At the default High, 0.55 starts nothing and 0.85 does.
  EXPECT_EQ(run({{true, "Slack", 0.55f, {}, "app+mic"}, {true, "chrome", 0.85f, {}, "frontmost+mic"}}),
            (Events{{}, kStart}));
  cells.detection_sensitivity->set(ConfidenceLevel::Low);
  // The first run ended inside a meeting and left the flag set.
  cells.meeting_active->set(false);
  // Inside a meeting only the end threshold counts: 0.5 keeps it going at sensitivity VeryHigh.
  before = [this](std::size_t i) {
    // Pass 0 has already read Low, so its 0.55 still starts the meeting; VeryHigh holds from pass
    // 1 on.
    if (i == 0) cells.detection_sensitivity->set(ConfidenceLevel::VeryHigh);
  };
  EXPECT_EQ(run({active(0.55f), active(0.5f), active(0.5f)}), (Events{kStart, {}, {}}));
}

TEST_F(LoopTest, AutoRecordUpgradeFiresOncePerRise) {
  cells.auto_record_on_meeting->set(true);
  cells.auto_record_threshold->set(ConfidenceLevel::VeryHigh);
  testsupport::LogCapture logs("commands::meeting");
  // 0.90 misses VeryHigh, so the start only suggests. 0.95 reaches it and fires, 0.98 stays above
  // and is silent, the fall to 0.90 arms the upgrade again, and the last 0.98 fires once more.
  EXPECT_EQ(run({active(0.90f), active(0.95f), active(0.98f), active(0.90f), active(0.98f)}),
            (Events{kStart, {"auto-start-recording"}, {}, {}, {"auto-start-recording"}}));
  EXPECT_TRUE(logs.contains("info [MeetingDetect] Confidence upgraded (0.95) - now meets auto-record threshold (VeryHigh)"));
  EXPECT_TRUE(logs.contains("info [MeetingDetect] Meeting detected: Some(\"Zoom\") (confidence: 0.9, method: "
                            "Some(\"network+mic\"), sensitivity: High)"));
  EXPECT_TRUE(logs.contains("Confidence (0.9) below auto-record threshold (VeryHigh) - showing recording suggestion"));
  // At the start with the threshold met the recording starts at once.
  cells.auto_record_threshold->set(ConfidenceLevel::High);
  EXPECT_EQ(run({active(0.90f)}), (Events{kStartAuto}));
}

TEST_F(LoopTest, BackgroundOnlyStartsTheGracePeriodWhichEndsTheMeetingAfterThirtySeconds) {
  cells.auto_stop_enabled->set(true);
  testsupport::LogCapture logs("commands::meeting");
  std::vector<md::MeetingInfo> script = {active(0.9f)};
  for (int i = 0; i <= 10; ++i) script.push_back(background());  // t = 0, 3, ..., 30 s after the drop
  auto events = run(script);
  // One start and eleven low passes. The drop is at index 1 (t = 0), index 10 is t = 27 s and
  // still waits, and index 11 is t = 30 s: reaching the limit is enough, it need not be exceeded.
  Events expected(12);
  expected[0] = kStart;
  expected[11] = kEndStop;
  EXPECT_EQ(events, expected);
  EXPECT_FALSE(cells.meeting_active->get());
  EXPECT_TRUE(logs.contains("Confidence dropped below end threshold (0.3 < 0.3), starting 30s grace period"));
  EXPECT_TRUE(logs.contains("debug [MeetingDetect] Grace period: 27s / 30s (confidence: 0.3)"));
  EXPECT_TRUE(logs.contains("info [MeetingDetect] Meeting ended after 30s grace period (confidence: 0.3)"));
  EXPECT_TRUE(logs.contains("info [MeetingDetect] Auto-stopping recording (auto-stop enabled)"));
}

TEST_F(LoopTest, GraceZeroEndsAtTheFirstLowPassAndANewMeetingStartsAgain) {
  cells.meeting_end_grace_period->set(0);
  // With no grace the drop itself already satisfies the limit (0 s of 0 s). Auto-stop is off by
  // default, hence kEnd without the stop event, and the third pass starts afresh within the same
  // loop.
  EXPECT_EQ(run({active(0.9f), nothing(), active(0.9f)}), (Events{kStart, kEnd, kStart}));
}

TEST_F(LoopTest, RecoveryClearsTheGracePeriodAndTheNextDropStartsFromZero) {
  // Two pauses make up the 6 s: after the second drop at 9 s, the pass at 12 s has waited 3 s and
  // the one at 15 s has waited 6 s.
  cells.meeting_end_grace_period->set(6);
  testsupport::LogCapture logs("commands::meeting");
  // Drops at 3 s and 9 s; without the reset the meeting would end at 12 s instead of 15 s.
  EXPECT_EQ(run({active(0.9f), nothing(), active(0.5f), nothing(), nothing(), nothing()}),
            (Events{kStart, {}, {}, {}, {}, kEnd}));
  EXPECT_TRUE(logs.contains("Confidence recovered during grace period (0.5), meeting continues"));
  EXPECT_TRUE(logs.contains("Meeting ended after 6s grace period (confidence: 0)"));
  EXPECT_TRUE(logs.contains("Auto-stop disabled, recording will continue"));
}

TEST_F(LoopTest, UpgradeDuringGraceKeepsTheGracePeriodRunning) {
  cells.auto_record_on_meeting->set(true);
  cells.auto_record_threshold->set(ConfidenceLevel::VeryHigh);
  // Not a multiple of the 3 s step: one pause after the drop is too short, two are enough. Had the
  // upgrade cleared the period, the low pass at 9 s would only open a new one and the last list
  // would be empty.
  cells.meeting_end_grace_period->set(5);
  testsupport::LogCapture logs("commands::meeting");
  // Start at 0 s, drop at 3 s, upgrade at 6 s (grace goes on), end at 9 s: 6 s after the drop.
  EXPECT_EQ(run({active(0.9f), nothing(), active(0.95f), nothing()}),
            (Events{kStart, {}, {"auto-start-recording"}, kEnd}));
  // Has to come before the second run, which does log a recovery into the same capture.
  EXPECT_FALSE(logs.contains("Confidence recovered"));
  // The pass after an upgrade clears the grace period.
  EXPECT_EQ(run({active(0.9f), nothing(), active(0.95f), active(0.95f), nothing(), nothing()}),
            (Events{kStart, {}, {"auto-start-recording"}, {}, {}, {}}));
  // Here the drop at 3 s is forgotten at 9 s, so the drop at 12 s counts anew and 15 s is only 3 s
  // into it. Otherwise the meeting would have ended at 12 s.
  EXPECT_TRUE(logs.contains("Confidence recovered during grace period (0.95), meeting continues"));
}

TEST_F(LoopTest, SettingsChangedWhileRunningApplyAtTheNextPass) {
  before = [this](std::size_t i) {
    if (i == 0) cells.detection_mode->set(md::DetectionMode::Advanced);
    // Pass 1 is the drop and has already read 30 s, so it only opens the grace period. Pass 2
    // reads 0 and ends the meeting.
    if (i == 1) cells.meeting_end_grace_period->set(0);
  };
  EXPECT_EQ(run({active(0.9f), nothing(), nothing()}), (Events{kStart, {}, kEnd}));
  EXPECT_EQ(modes, (std::vector<md::DetectionMode>{md::DetectionMode::Basic, md::DetectionMode::Advanced,
                                                   md::DetectionMode::Advanced}));
}

TEST_F(LoopTest, EmitFailuresAreIgnored) {
  auto running = std::make_shared<std::atomic<bool>>(true);
  md::LoopHooks h;
  int passes = 0;
  // Capturing by reference works because `block_on` returns only after the loop is done, while
  // these locals still exist.
  h.pass = [&](md::DetectionMode) -> runtime::Awaitable<md::MeetingInfo> {
    if (++passes == 2) running->store(false);
    co_return active(0.9f);
  };
  // Every event throws, the start events of the first pass included; the loop must still reach the
  // second pass and keep the meeting flag set.
  h.emit = [](const std::string&, const core::json&) { throw std::runtime_error("no window"); };
  h.pause = []() -> runtime::Awaitable<void> { co_return; };
  rt.block_on(md::run_detection_loop(running, cells, h));
  EXPECT_EQ(passes, 2);
  EXPECT_TRUE(cells.meeting_active->get());
}

}  // namespace
