// libTessary's sessions over a scripted back end: streamed deltas, the final call, errors,
// cancellation, the synchronous reply and its time limit, and the speech entry points.
#include "core/model.h"
#include "tessary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A scripted reply: snapshots with an optional pause before each, then a normal end or an error.
struct Script {
  // Each entry is the whole text so far, not an addition to the one before: "ab" followed by
  // "abcd" stands for a reply that grew by "cd".
  std::vector<std::string> snapshots;
  std::chrono::milliseconds pause{0};
  std::string error;  // thrown after the snapshots when set
  std::string whole = "whole reply";
  std::chrono::milliseconds whole_delay{0};
};

// Sessions read the script through a plain pointer, possibly on a reply's thread and without a
// lock, so a test fills it in before it starts a reply and leaves it alone while one runs.
struct FakeModel : tessary::LanguageModel {
  tessary::Availability available = tessary::Availability::available;
  Script script;
  // Atomic because the last hold on a session can be dropped on a reply thread while TearDown
  // reads the count.
  std::atomic<int> live_sessions{0};  // sessions the library or a reply thread still holds
  std::vector<std::optional<std::string>> instructions;
  tessary::Availability availability() override { return available; }
  std::shared_ptr<tessary::LanguageSession> create_session(const std::optional<std::string>& i) override;
};

// The session does not own its model: the raw pointer is good only while the fixture keeps the
// model alive. That is why the constructor and destructor keep a count that TearDown can wait on.
struct FakeSession : tessary::LanguageSession {
  FakeModel* model;
  explicit FakeSession(FakeModel* m) : model(m) { ++model->live_sessions; }
  ~FakeSession() override { --model->live_sessions; }
  // The pause comes before the callback, so a cancel made after one snapshot has that long to be
  // noticed before the next. A false from the callback ends the reply as a normal return, and a
  // scripted error is then not thrown.
  void stream_response(const std::string&, const std::function<bool(const std::string&)>& on) override {
    for (const auto& s : model->script.snapshots) {
      std::this_thread::sleep_for(model->script.pause);
      if (!on(s)) return;
    }
    if (!model->script.error.empty()) throw tessary::ModelError(model->script.error);
  }
  // The delay comes first, so a scripted failure is delayed as well. The prompt goes into the
  // answer to show that it arrived: "you" gives "whole reply to you".
  std::string respond(const std::string& prompt) override {
    std::this_thread::sleep_for(model->script.whole_delay);
    if (!model->script.error.empty()) throw tessary::ModelError(model->script.error);
    return model->script.whole + " to " + prompt;
  }
};

// Defined down here because make_shared needs the complete FakeSession, whose constructor in turn
// needs the complete FakeModel. Entries are kept in order of creation, with nullopt where the
// library passed no instructions.
std::shared_ptr<tessary::LanguageSession> FakeModel::create_session(const std::optional<std::string>& i) {
  instructions.push_back(i);
  return std::make_shared<FakeSession>(this);
}

// What the callbacks of one reply received.
struct Received {
  // Guards tokens and errors, which the reply's thread writes while the test waits or reads.
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<std::string, int>> tokens;
  std::vector<std::string> errors;
  // Gives false after five seconds, so a reply that stalls fails the test instead of hanging it.
  bool wait_tokens(std::size_t n) {
    std::unique_lock l(m);
    return cv.wait_for(l, 5s, [&] { return tokens.size() >= n; });
  }
  // Takes no lock itself: the caller must hold m, as the predicate in wait does.
  bool ended() const { return (!tokens.empty() && tokens.back().second == 1) || !errors.empty(); }
  bool wait(std::chrono::milliseconds d = 5s) {
    std::unique_lock l(m);
    return cv.wait_for(l, d, [&] { return ended(); });
  }
  // The library takes plain function pointers, so the callbacks are static and ctx leads back to
  // the Received. The notify happens under the lock on purpose: a test that wakes cannot return
  // and destroy its Received, condition variable included, while notify_all is still using it.
  static void on_token(const char* t, int32_t final, void* ctx) {
    auto* r = static_cast<Received*>(ctx);
    std::lock_guard l(r->m);
    r->tokens.emplace_back(t, final);
    r->cv.notify_all();
  }
  static void on_error(const char* e, void* ctx) {
    auto* r = static_cast<Received*>(ctx);
    std::lock_guard l(r->m);
    r->errors.emplace_back(e);
    r->cv.notify_all();
  }
};

struct Fixture : ::testing::Test {
  void SetUp() override {
    model = std::make_shared<FakeModel>();
    tessary::set_language_model(model);
    // Replies log from their own threads, hence log_m. The sink captures the fixture, so it has to
    // be taken out before the fixture is destroyed.
    tessary::set_log_sink([this](tessary::LogType type, const std::string& m) {
      std::lock_guard l(log_m);
      logs.push_back((type == tessary::LogType::error ? "error " : "info ") + m);
    });
  }
  void TearDown() override {
    // Reply threads are detached and read the model and the log sink until they end, which is
    // when they drop the last hold on their session: wait for that before the fixture goes.
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (model->live_sessions > 0 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(model->live_sessions, 0) << "a session or a reply outlived its test";
    // The model, the sink and the time limit are global to the library, so a test's settings would
    // carry over into the next test if they were not undone here.
    tessary::set_language_model(nullptr);
    tessary::set_log_sink({});
    tessary::set_sync_timeout(tessary::kSyncTimeout);
  }
  std::ptrdiff_t count_logged(const std::string& line) {
    std::lock_guard l(log_m);
    return std::count(logs.begin(), logs.end(), line);
  }
  // Looks once and does not wait, so it suits lines written before a point the test has already
  // reached. A line still to come from a reply's thread needs polling with count_logged.
  bool logged(const std::string& line) { return count_logged(line) > 0; }
  std::shared_ptr<FakeModel> model;
  std::mutex log_m;
  std::vector<std::string> logs;
};

using Tessary = Fixture;

TEST_F(Tessary, AvailabilityCodes) {
  // Two states share code 1, so a caller cannot tell other from device_not_eligible by the code.
  const std::pair<tessary::Availability, int> cases[] = {{tessary::Availability::available, 0},
                                                         {tessary::Availability::device_not_eligible, 1},
                                                         {tessary::Availability::not_enabled, 2},
                                                         {tessary::Availability::model_not_ready, 3},
                                                         {tessary::Availability::other, 1}};
  for (auto [a, code] : cases) {
    model->available = a;
    EXPECT_EQ(ai_llm_check_availability(), code);
  }
  tessary::set_language_model(nullptr);  // the system back end: no model on this platform
  EXPECT_EQ(ai_llm_check_availability(), 1);
  EXPECT_EQ(ai_speech_check_availability(), 1);
}

TEST_F(Tessary, StreamedDeltasThenOneFinalCall) {
  // Snapshots on the left, expected calls on the right. The text already sent is cut off each
  // snapshot, so "abcd" after "ab" gives "cd". A snapshot that adds nothing makes no call: "ab",
  // "ab", "abc" gives only "ab" and "c". A reply without snapshots still gets its final call.
  const std::pair<std::vector<std::string>, std::vector<std::pair<std::string, int>>> cases[] = {
      {{"ab", "abcd", "abcdef"}, {{"ab", 0}, {"cd", 0}, {"ef", 0}, {"", 1}}},
      {{"ab", "ab", "abc"}, {{"ab", 0}, {"c", 0}, {"", 1}}},
      // Characters, not bytes: "e" + combining acute is one character, a flag is one.
      {{"e\xcc\x81", "e\xcc\x81\xf0\x9f\x87\xab\xf0\x9f\x87\xb7"}, {{"e\xcc\x81", 0}, {"\xf0\x9f\x87\xab\xf0\x9f\x87\xb7", 0}, {"", 1}}},
      {{}, {{"", 1}}},
  };
  for (const auto& [snapshots, expected] : cases) {
    model->script.snapshots = snapshots;
    void* s = ai_llm_create_session("Be brief");
    ASSERT_NE(s, nullptr);
    Received r;
    // The 0 says only that the reply has started. Its text comes later through the callbacks, so r
    // has to outlive the reply.
    ASSERT_EQ(ai_llm_respond_streaming(s, "hello", &Received::on_token, nullptr, &r), 0);
    ASSERT_TRUE(r.wait());
    std::lock_guard l(r.m);
    EXPECT_EQ(r.tokens, expected);
    ai_llm_destroy_session(s);
  }
  EXPECT_TRUE(logged("info Tessary: Streaming response completed"));
  EXPECT_TRUE(logged("info Tessary: Starting streaming response for prompt: hello"));
  EXPECT_EQ(model->instructions.front(), "Be brief");
}

TEST_F(Tessary, NullArgumentsErrorsAndEmptyInstructions) {
  void* s = ai_llm_create_session("");
  void* t = ai_llm_create_session(nullptr);
  // The model is asked for a session as soon as the handle is made, not at the first reply, so
  // both entries are already here.
  EXPECT_EQ(model->instructions, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
  Received r;
  // The token callback is required, while the error callback may be null. The same r serves the
  // failing reply below, whose exact check of the tokens would also show a stray call from one of
  // these refused starts.
  EXPECT_EQ(ai_llm_respond_streaming(nullptr, "p", &Received::on_token, nullptr, &r), -1);
  EXPECT_EQ(ai_llm_respond_streaming(s, nullptr, &Received::on_token, nullptr, &r), -1);
  EXPECT_EQ(ai_llm_respond_streaming(s, "p", nullptr, nullptr, &r), -1);
  EXPECT_EQ(ai_llm_respond_sync(nullptr, "p"), nullptr);
  EXPECT_EQ(ai_llm_respond_sync(s, nullptr), nullptr);

  model->script.snapshots = {"par"};
  model->script.error = "The model failed";
  ASSERT_EQ(ai_llm_respond_streaming(s, "p", &Received::on_token, &Received::on_error, &r), 0);
  ASSERT_TRUE(r.wait());
  {
    std::lock_guard l(r.m);
    EXPECT_EQ(r.tokens, (std::vector<std::pair<std::string, int>>{{"par", 0}}));  // no final call after an error
    EXPECT_EQ(r.errors, std::vector<std::string>{"The model failed"});
  }
  // Without an error callback a failing reply only logs.
  Received quiet;
  ASSERT_EQ(ai_llm_respond_streaming(t, "p", &Received::on_token, nullptr, &quiet), 0);
  const std::string failed = "error Tessary: LLM error: The model failed";
  // No callback tells when this reply has ended, so the log is polled up to 250 times at 20 ms,
  // five seconds in all. Two lines are due: one from the reply on s and one from the reply on t.
  for (int i = 0; i < 250 && count_logged(failed) < 2; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(count_logged(failed), 2);
  // A failing synchronous reply returns at once, not after the time limit.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ai_llm_respond_sync(s, "p"), nullptr);
  // Five seconds is far below the default limit of 60, so a call that sat out the limit would fail
  // here.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(logged("error Tessary: Sync LLM error: The model failed"));
  for (void* h : {s, t}) ai_llm_destroy_session(h);
  ai_llm_destroy_session(nullptr);
  ai_llm_cancel(nullptr);
  ai_free_string(nullptr);
}

TEST_F(Tessary, CancelStopsAtTheNextSnapshotAndADestroyedSessionFinishesItsReply) {
  model->script.snapshots = {"a", "ab", "abc", "abcd", "abcde"};
  // At 100 ms a snapshot, a cancel made right after the first token comes well before the reply is
  // through. An uncancelled reply makes six calls, five deltas and the final one; the check below
  // allows at most four.
  model->script.pause = 100ms;
  void* s = ai_llm_create_session(nullptr);
  Received r;
  ASSERT_EQ(ai_llm_respond_streaming(s, "p", &Received::on_token, nullptr, &r), 0);
  ASSERT_TRUE(r.wait_tokens(1));
  ai_llm_cancel(s);
  ASSERT_TRUE(r.wait());
  {
    std::lock_guard l(r.m);
    EXPECT_LT(r.tokens.size(), 5u);
    // A cancelled reply ends like a finished one, with the empty final call and not with an error.
    EXPECT_EQ(r.tokens.back(), (std::pair<std::string, int>{"", 1}));
  }
  EXPECT_TRUE(logged("info Tessary: LLM cancelled"));

  Received whole;
  // The earlier cancel must not stick to the session: this second reply on it has to deliver all
  // five deltas and the final call.
  ASSERT_EQ(ai_llm_respond_streaming(s, "p", &Received::on_token, nullptr, &whole), 0);
  ai_llm_destroy_session(s);  // the reply holds the session until it ends
  ASSERT_TRUE(whole.wait());
  std::lock_guard l(whole.m);
  EXPECT_EQ(whole.tokens.size(), 6u);
}

TEST_F(Tessary, SynchronousReplyAndItsTimeLimit) {
  void* s = ai_llm_create_session(nullptr);
  char* text = ai_llm_respond_sync(s, "you");
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "whole reply to you");
  ai_free_string(text);

  EXPECT_EQ(tessary::sync_timeout(), 60s);
  // The answer takes 1000 ms against a limit of 200 ms. The call must last at least the limit, and
  // the upper bound of 900 ms shows that it did not wait for the answer.
  tessary::set_sync_timeout(200ms);
  model->script.whole_delay = 1000ms;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ai_llm_respond_sync(s, "slow"), nullptr);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 900ms);
  ai_llm_destroy_session(s);  // the late answer is dropped with its cell; the fixture waits for it
}

TEST_F(Tessary, SpeechSessionsNeverStart) {
  void* s = ai_speech_create_session("de_DE");
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(logged("info Tessary: Speech session created for locale: de_DE"));
  EXPECT_EQ(ai_speech_start(s, nullptr, nullptr, nullptr), -1);
  EXPECT_TRUE(logged("error Tessary: Failed to start speech: SpeechAnalyzer requires macOS 26 SDK (not yet available)"));
  EXPECT_EQ(ai_speech_start(nullptr, nullptr, nullptr, nullptr), -1);
  float samples[4] = {0, 0, 0, 0};
  // Audio is accepted although the start failed, so a 0 here does not mean that a recognition is
  // running.
  EXPECT_EQ(ai_speech_feed_audio(s, samples, 4), 0);
  // A count of zero, a negative count and a null buffer are each refused.
  for (auto [p, n] : {std::pair<float*, int>{samples, 0}, {samples, -3}, {nullptr, 4}}) EXPECT_EQ(ai_speech_feed_audio(s, p, n), -1);
  EXPECT_EQ(ai_speech_feed_audio(nullptr, samples, 4), -1);
  ai_speech_end_audio(s);
  ai_speech_stop(s);
  EXPECT_TRUE(logged("info Tessary: End of audio signaled"));
  EXPECT_TRUE(logged("info Tessary: Speech recognition stopped"));
  ai_speech_destroy_session(s);
  EXPECT_TRUE(logged("info Tessary: Speech session destroyed"));
  // The three functions share one signature, so they can be looped over. With null they have
  // nothing to return or log that is checked; they only have to come back.
  for (auto f : {ai_speech_end_audio, ai_speech_stop, ai_speech_destroy_session}) f(nullptr);
  EXPECT_EQ(ai_speech_check_assets(), 0);
  void* current = ai_speech_create_session(nullptr);
  EXPECT_NE(current, nullptr);
  ai_speech_destroy_session(current);
}

}  // namespace
