/*
 * Checks the application state built by state::AppState::create: how stored settings become typed
 * values, which events its methods send to the session machine, and how its mutex behaves under
 * contention. The tests replace the real machine with one that logs events and keeps the
 * transcript sink, so a recording start can be observed without recording anything. Settings must
 * be on disk before create is called. Tests that share a state between tasks wrap it in a
 * StateMutex and run coroutines on the fixture's runtime.
 */
#include "state/app_state.h"
#include "core/error.h"
#include "db/database.h"
#include "support/test_app.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace std::chrono_literals;
using state::ConfidenceLevel;
using state::DetectionMode;

namespace {

// A session machine that does no work: it turns each event into a short string, and state() stays
// Idle whatever it was sent. The log belongs to the caller and must outlive the machine.
class RecordingMachine : public state::SessionMachine {
 public:
  explicit RecordingMachine(std::vector<std::string>* log) : log_(log) {}
  runtime::Awaitable<void> handle(state::SessionEvent ev) override {
    log_->push_back(std::visit(
        [this](auto& e) -> std::string {
          using E = std::decay_t<decltype(e)>;
          // The type is tested at compile time, so e.transcript and e.session_id are only compiled
          // for Start. An event type without a branch is logged as "other".
          if constexpr (std::is_same_v<E, state::Start>) {
            sink = e.transcript;
            return "start:" + e.session_id;
          }
          if constexpr (std::is_same_v<E, state::Stop>) return "stop";
          // The word after "mic:" gives the muted flag, not the microphone: muted true logs
          // "mic:on".
          if constexpr (std::is_same_v<E, state::SetMicMuted>) return e.muted ? "mic:on" : "mic:off";
          return "other";
        },
        ev));
    co_return;
  }
  state::SessionState state() const override { return state::SessionState::Idle; }
  state::TranscriptSink sink;  // the last Start's

 private:
  std::vector<std::string>* log_;
};

// GoogleTest builds a new fixture for each test, so every test begins with an empty event log.
// States made in one test share that log, because the factory hands each machine the same pointer.
struct AppStateTest : ::testing::Test {
  testsupport::TestApp t;
  std::vector<std::string> events;
  state::SessionMachineFactory factory = [this](const core::AppHandle&) {
    return std::make_unique<RecordingMachine>(&events);
  };

  // The stream is a temporary that closes at the end of its statement, so the text is fully
  // written before a following create reads it.
  void write_settings(const std::string& text) {
    std::filesystem::create_directories(t.app_data());
    std::ofstream(t.app_data() / "settings.json") << text;
  }
};

TEST_F(AppStateTest, DefaultsWhenNoSettingsFile) {
  auto s = state::AppState::create(t.app, factory);
  EXPECT_FALSE(s.auto_record_on_meeting->get());
  EXPECT_EQ(s.detection_mode->get(), DetectionMode::Basic);
  EXPECT_EQ(s.detection_sensitivity->get(), ConfidenceLevel::High);
  EXPECT_EQ(s.auto_record_threshold->get(), ConfidenceLevel::High);
  EXPECT_FALSE(s.auto_stop_enabled->get());
  EXPECT_EQ(s.meeting_end_grace_period->get(), 30u);
  EXPECT_FALSE(s.menu_bar_mode->get());
  EXPECT_TRUE(s.keep_audio_files->get());
  EXPECT_FALSE(s.auto_delete_enabled->get());
  EXPECT_EQ(s.auto_delete_days->get(), 30u);
  EXPECT_FALSE(s.current_recording_id->get());
  EXPECT_FALSE(s.database);
  EXPECT_FALSE(s.transcription_server);
}

// A value of the wrong type or range is replaced by its default, not converted: the string "true"
// leaves auto-stop off, the number 1 leaves menu bar mode off, and -5 and 12.5 both give 30. An
// unknown level such as "sometimes" gives High.
TEST_F(AppStateTest, StoredValuesAreTypedExactly) {
  write_settings(R"({
    "auto_record_on_meeting": true, "advanced_detection": true,
    "detection_sensitivity": "VERY_HIGH", "auto_record_threshold": "sometimes",
    "auto_stop_enabled": "true", "meeting_end_grace_period": -5,
    "menu_bar_mode": 1, "keep_audio_files": "false",
    "auto_delete_enabled": true, "auto_delete_days": 12.5 })");
  auto s = state::AppState::create(t.app, factory);
  EXPECT_TRUE(s.auto_record_on_meeting->get());
  EXPECT_EQ(s.detection_mode->get(), DetectionMode::Advanced);
  EXPECT_EQ(s.detection_sensitivity->get(), ConfidenceLevel::VeryHigh);
  EXPECT_EQ(s.auto_record_threshold->get(), ConfidenceLevel::High);
  EXPECT_FALSE(s.auto_stop_enabled->get());
  EXPECT_EQ(s.meeting_end_grace_period->get(), 30u);
  EXPECT_FALSE(s.menu_bar_mode->get());
  EXPECT_TRUE(s.keep_audio_files->get());
  EXPECT_TRUE(s.auto_delete_enabled->get());
  EXPECT_EQ(s.auto_delete_days->get(), 30u);

  // Zero is a valid grace period and must not be taken for a missing value. Level names are
  // accepted in lower case too, while "yes" is no boolean and leaves detection Basic.
  write_settings(R"({"meeting_end_grace_period": 0, "detection_sensitivity": "low", "advanced_detection": "yes"})");
  testsupport::TestApp fresh;
  std::filesystem::create_directories(fresh.app_data());
  std::filesystem::copy_file(t.app_data() / "settings.json", fresh.app_data() / "settings.json");
  auto s2 = state::AppState::create(fresh.app, factory);
  EXPECT_EQ(s2.meeting_end_grace_period->get(), 0u);
  EXPECT_EQ(s2.detection_sensitivity->get(), ConfidenceLevel::Low);
  EXPECT_EQ(s2.detection_mode->get(), DetectionMode::Basic);
}

TEST_F(AppStateTest, UnreadableStoreGivesDefaults) {
  write_settings("{ this is not json");
  auto s = state::AppState::create(t.app, factory);
  EXPECT_TRUE(s.keep_audio_files->get());
  EXPECT_EQ(s.auto_delete_days->get(), 30u);
  EXPECT_EQ(s.detection_sensitivity->get(), ConfidenceLevel::High);
}

TEST_F(AppStateTest, MethodsDriveTheMachine) {
  auto mx = std::make_shared<state::StateMutex>(state::AppState::create(t.app, factory));
  t.rt->block_on([&]() -> runtime::Awaitable<void> {
    auto g = co_await mx->lock();
    // Set beforehand so that the later check proves the start clears it; a fresh state could pass
    // without that.
    g->is_paused->set(true);
    std::string id = "recording_1";
    co_await g->start_recording(id, std::nullopt, std::nullopt, false, false);
    EXPECT_FALSE(g->is_paused->get());
    co_await g->set_mic_muted(true);
    EXPECT_TRUE(co_await g->is_mic_muted());
    co_await g->stop_recording();
  });
  // Asking is_mic_muted adds no entry, so exactly three events are expected, in call order.
  EXPECT_EQ(events, (std::vector<std::string>{"start:recording_1", "mic:on", "stop"}));
}

// The sink that Start carries reaches this state's current id and database, and answers whether
// the state holds the service only once the start has released the state's mutex.
TEST_F(AppStateTest, StartCarriesTheRecordingsTranscriptSink) {
  auto database = t.rt->block_on(db::Database::open(t.dir.path() / "db.sqlite"));
  // The coroutine reads its capture from the closure, so the lambda is a named local that outlives
  // the block_on call.
  auto create = [database]() -> runtime::Awaitable<void> {
    db::Recording rec;
    rec.id = "recording_1";
    co_await database->create_recording(rec);
  };
  t.rt->block_on(create);
  auto st = state::AppState::create(t.app, factory);
  st.database = database;
  // The cast holds because the factory makes only this type. The pointer is taken before the state
  // moves into the mutex and stays valid, since the move passes on ownership and leaves the
  // machine where it is.
  auto* machine = static_cast<RecordingMachine*>(st.session_machine.get());
  auto mx = std::make_shared<state::StateMutex>(std::move(st));
  t.app->manage(mx);

  // -1 means no answer yet; the bool answer is stored as 0 or 1. It is shared because the spawned
  // task finishes after the block that started it.
  auto answered = std::make_shared<std::atomic<int>>(-1);
  t.rt->block_on([&]() -> runtime::Awaitable<void> {
    auto g = co_await mx->lock();
    g->current_recording_id->set("recording_1");
    co_await g->start_recording("recording_1", std::nullopt, std::nullopt, false, false);
    auto ask = machine->sink.own_service;
    t.rt->spawn([ask, answered]() -> runtime::Awaitable<void> { *answered = co_await ask(); });
    // The guard g is still held during this sleep, so the spawned task has time to run and must be
    // found waiting.
    co_await runtime::sleep_for(100ms);
    EXPECT_EQ(answered->load(), -1);  // still waiting for the start to end
    // Stands in for the service the start launches; the state only tests it for presence.
    auto anchor = std::make_shared<int>(0);
    // The pointer shares ownership of the int but carries the server's type. It must never be
    // dereferenced; releasing it frees the int and runs no server destructor.
    g->transcription_server = std::shared_ptr<transcription::server::TranscriptionServer>(
        anchor, reinterpret_cast<transcription::server::TranscriptionServer*>(anchor.get()));
  });
  // Polls for at most 200 × 10 ms, about 2 s, so a missing answer fails the next check instead of
  // hanging.
  for (int i = 0; i < 200 && answered->load() == -1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(answered->load(), 1);

  auto& sink = machine->sink;
  ASSERT_TRUE(sink.current_recording_id && sink.append_line);
  // Compares the handles, not the ids: the sink must see later changes of the id, not a copy from
  // the start.
  EXPECT_EQ(sink.current_recording_id, mx->unsafe_get().current_recording_id);
  auto append = [&sink]() -> runtime::Awaitable<void> {
    co_await sink.append_line("recording_1", "[Mic] hello");
    co_await sink.append_line("recording_1", "[System] hi");
  };
  t.rt->block_on(append);
  // The sink queues the lines; the database writes them in order.
  auto written = [database]() -> runtime::Awaitable<void> { co_await database->transcript_lines_written(); };
  t.rt->block_on(written);
  auto get = [database]() -> runtime::Awaitable<std::optional<db::Recording>> { co_return co_await database->get_recording("recording_1"); };
  EXPECT_EQ(t.rt->block_on(get)->transcript.value_or(""), "[Mic] hello\n[System] hi");
  // Dropped before teardown, so nothing there can meet a pointer that is no real server.
  mx->unsafe_get().transcription_server.reset();

  // Without a database the sink stores nothing.
  auto bare = state::AppState::create(t.app, factory);
  auto* bare_machine = static_cast<RecordingMachine*>(bare.session_machine.get());
  t.rt->block_on(bare.start_recording("recording_2", std::nullopt, std::nullopt, false, false));
  EXPECT_FALSE(bare_machine->sink.append_line);
}

// Holds the state's mutex on another task for `hold`, and reports the outcome of lock_within.
struct LockOutcome {
  bool granted;
  std::string error;
  // Filled in by try_limit after the coroutine has returned, which is why both outcomes are built
  // with an empty duration.
  std::chrono::steady_clock::duration waited;
};

LockOutcome try_limit(testsupport::TestApp& t, state::StateMutex& mx, std::chrono::milliseconds limit,
                      std::chrono::milliseconds hold) {
  auto held = std::make_shared<runtime::Event>();
  auto holder = t.rt->spawn([&mx, held, hold]() -> runtime::Awaitable<void> {
    auto g = co_await mx.lock();
    held->set();
    co_await runtime::sleep_for(hold);
  });
  // The clock starts only once the holder owns the mutex; otherwise the waiter could lock first
  // and the limit would go untested.
  held->wait_blocking();
  auto start = std::chrono::steady_clock::now();
  LockOutcome out = t.rt->block_on([&]() -> runtime::Awaitable<LockOutcome> {
    try {
      auto g = co_await state::lock_within(mx, limit);
      co_return LockOutcome{true, "", {}};
    } catch (const core::Error& e) {
      co_return LockOutcome{false, e.what(), {}};
    }
  });
  out.waited = std::chrono::steady_clock::now() - start;
  // The holder refers to the caller's mutex, so it must end before this returns. Joining also
  // leaves the mutex free for the next round.
  holder.join_blocking();
  return out;
}

// The wait ends at the limit it is given: short limits stand in for the real ones, which the
// commands pass in the same way.
TEST_F(AppStateTest, LockWaitEndsAtItsLimit) {
  state::StateMutex mx(state::AppState::create(t.app, factory));
  for (std::chrono::milliseconds limit : {100ms, 300ms}) {
    // With a limit of 100 ms the mutex is held for 800 ms and the wait must end between 100 and
    // 700 ms. A wait that ended only on release would take about 800 ms and fail the upper bound.
    auto o = try_limit(t, mx, limit, limit + 700ms);
    EXPECT_FALSE(o.granted);
    EXPECT_EQ(o.error, "Timeout waiting for state lock");
    EXPECT_GE(o.waited, limit);
    EXPECT_LT(o.waited, limit + 600ms);
  }
  // A holder that finishes in time lets the waiter in.
  auto o = try_limit(t, mx, 500ms, 100ms);
  EXPECT_TRUE(o.granted);
}

TEST_F(AppStateTest, LockLimitsUseTheirRealValues) {
  EXPECT_EQ(state::kStatusLockTimeout, 500ms);
  EXPECT_EQ(state::kPauseLockTimeout, 5s);
  EXPECT_EQ(state::kStopLockTimeout, 10s);
}

TEST_F(AppStateTest, TaskAbortedWhileWaitingLeavesStateUsable) {
  state::StateMutex mx(state::AppState::create(t.app, factory));
  auto g = mx.lock_blocking();
  std::atomic<bool> ran{false};
  auto waiter = t.rt->spawn([&]() -> runtime::Awaitable<void> {
    auto g2 = co_await mx.lock();
    ran = true;
  });
  // Gives the waiter time to reach the lock, so the abort hits a task that is already waiting.
  std::this_thread::sleep_for(50ms);
  waiter.abort();
  // Joined while the mutex is still held, so the task can only have ended through the abort, not
  // by getting the lock.
  EXPECT_TRUE(waiter.join_blocking_for(2s));
  g.release();
  EXPECT_FALSE(ran);
  // If the aborted waiter had kept its place or been handed the mutex, this timed lock would come
  // back empty.
  EXPECT_TRUE(t.rt->block_on([&]() -> runtime::Awaitable<bool> {
    co_return (co_await mx.lock_for(state::kStatusLockTimeout)).has_value();
  }));
}

}  // namespace
