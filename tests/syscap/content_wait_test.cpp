// The synchronous wait for the shareable content, against the fake services with short limits and
// once with the real 3.0 s.
#include "fixtures.h"

#include "syscap/core/content_wait.h"

#include <gtest/gtest.h>

#include <future>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using syscap::Error;
using syscap::ShareableContent;
using syscap::fake::ContentPlan;
using syscap::fake::FakeServices;
using syscap_test::LogRecorder;

// Pairs what the wait returned with how long the calling thread was blocked, so that a test can
// tell an early answer from one that came only because the limit ran out.
struct Waited {
  syscap::Outcome<ShareableContent> result;
  std::chrono::milliseconds took;
};

// Blocks the calling thread until the content wait returns. The default limit is the production
// constant, so tests that expect a timeout pass a shorter one unless the real limit is what they
// check.
Waited wait(const std::shared_ptr<FakeServices>& services, const std::shared_ptr<LogRecorder>& log,
            std::chrono::duration<double> limit = syscap::kContentWaitLimit) {
  const auto t0 = Clock::now();
  auto r = syscap::await_shareable_content(services, log, limit);
  // The cast drops the fraction of a millisecond: 199.9 ms becomes 199. The lower bounds in the
  // tests therefore sit a few milliseconds under the nominal delay.
  return {std::move(r), std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0)};
}

// A timeout, a back-end error and an empty answer all have to end in this same error, so the tests
// share one check. The ASSERT leaves only this helper when it fails; the calling test goes on to
// its next line.
void expect_timeout_error(const syscap::Outcome<ShareableContent>& r) {
  ASSERT_TRUE(std::holds_alternative<Error>(r));
  const auto& e = std::get<Error>(r);
  EXPECT_EQ(e.domain, "SCK");
  EXPECT_EQ(e.code, -3);
  EXPECT_EQ(e.description, "Timed out getting shareable content");
}

// Builds content whose displays can be told apart by id: {7, 8} gives displays 7 and 8 named "d7"
// and "d8".
ShareableContent displays(std::initializer_list<std::uint32_t> ids) {
  ShareableContent c;
  for (auto id : ids) c.displays.push_back({id, "d" + std::to_string(id), ""});
  return c;
}

TEST(ContentWait, ContentAfter50msReturnsAtOnceWithoutLogging) {
  auto services = std::make_shared<FakeServices>();
  auto log = std::make_shared<LogRecorder>();
  // The plan must be in place before the wait, because the query is made inside it.
  services->plan(ContentPlan{.content = displays({7, 8}), .delay = 50ms});
  const auto w = wait(services, log);
  ASSERT_TRUE(std::holds_alternative<ShareableContent>(w.result));
  EXPECT_EQ(std::get<ShareableContent>(w.result).displays.size(), 2u);
  // The lower bound shows that the call really waited for the delayed answer; the upper one is far
  // below the 3 s limit, so a wait that slept to its end would fail here.
  EXPECT_GE(w.took, 45ms);
  EXPECT_LT(w.took, 1000ms);
  EXPECT_TRUE(log->lines().empty());
  // An ASSERT, since the checks below index the first recorded query.
  ASSERT_EQ(services->queries(), 1);
  // Desktop windows included, on-screen windows only.
  EXPECT_FALSE(services->query_flags()[0].exclude_desktop_windows);
  EXPECT_TRUE(services->query_flags()[0].on_screen_windows_only);
}

TEST(ContentWait, BackEndErrorIsLoggedAndRaisedAsTheTimeoutAtOnce) {
  auto services = std::make_shared<FakeServices>();
  auto log = std::make_shared<LogRecorder>();
  // The back end's own domain, code and text must appear only in the log; the caller gets the
  // general SCK error instead.
  services->plan(ContentPlan{.error = Error{"PulseAudio", 6, "Connection refused"}, .delay = 20ms});
  const auto w = wait(services, log);
  expect_timeout_error(w.result);
  EXPECT_LT(w.took, 1000ms);
  EXPECT_EQ(log->lines(), (std::vector<syscap_test::LogLine>{
                              {syscap::LogLevel::error,
                               "SCK: shareable content error: Error Domain=PulseAudio Code=6 \"Connection refused\""}}));
}

TEST(ContentWait, AnswerWithNeitherContentNorErrorFailsWithoutWaitingOutTheLimit) {
  auto services = std::make_shared<FakeServices>();
  auto log = std::make_shared<LogRecorder>();
  // Content and error are both absent, yet the query is still answered, which differs from a plan
  // with answer = false.
  services->plan(ContentPlan{.content = std::nullopt});
  const auto w = wait(services, log);
  expect_timeout_error(w.result);
  EXPECT_LT(w.took, 1000ms);
}

TEST(ContentWait, NoAnswerRaisesTheTimeoutAtTheLimit) {
  auto services = std::make_shared<FakeServices>();
  auto log = std::make_shared<LogRecorder>();
  services->plan(ContentPlan{.answer = false});
  // A limit of 200 ms keeps the test quick. Both time bounds are needed: one catches giving up
  // early, the other catches falling back to the 3 s default.
  const auto w = wait(services, log, 200ms);
  expect_timeout_error(w.result);
  EXPECT_GE(w.took, 195ms);
  EXPECT_LT(w.took, 1000ms);
  // A late answer changes nothing and logs nothing.
  services->complete_held(0, displays({1}));
  EXPECT_TRUE(log->lines().empty());
}

TEST(ContentWait, TheRealLimitIsThreeSeconds) {
  auto services = std::make_shared<FakeServices>();
  auto log = std::make_shared<LogRecorder>();
  services->plan(ContentPlan{.answer = false});
  // No limit is passed, so this is the one test that runs into the production value; the upper
  // bound leaves half a second for a loaded machine.
  const auto w = wait(services, log);
  expect_timeout_error(w.result);
  EXPECT_GE(w.took, 2990ms);
  EXPECT_LT(w.took, 3500ms);
}

TEST(ContentWait, ALateAnswerNeverReachesTheNextCall) {
  auto services = std::make_shared<FakeServices>();
  auto log = std::make_shared<LogRecorder>();
  services->plan(ContentPlan{.answer = false});
  // The first call gives up after 100 ms while its query stays open as number 0, ready to be
  // answered later.
  expect_timeout_error(wait(services, log, 100ms).result);
  // The second wait blocks, so it needs a thread of its own while this one hands out the answers.
  // The lambda holds references, which stay valid because the future is destroyed first and its
  // destructor waits for the task.
  auto second = std::async(std::launch::async, [&] { return wait(services, log, 2s); });
  // Gives the second call time to make its query, so that the late answer arrives while that call
  // is waiting and query 1 exists when it is completed below.
  std::this_thread::sleep_for(100ms);
  services->complete_held(0, displays({111}));  // the first call's answer, late
  std::this_thread::sleep_for(200ms);
  // The late answer did not end the second call: it still waits for its own.
  EXPECT_NE(second.wait_for(0ms), std::future_status::ready);
  // About 300 ms of the second call's 2 s have passed, so its own answer is still in time. The ids
  // 111 and 222 show which of the two answers came through.
  services->complete_held(1, displays({222}));
  const auto w = second.get();
  ASSERT_TRUE(std::holds_alternative<ShareableContent>(w.result));
  EXPECT_EQ(std::get<ShareableContent>(w.result).displays.at(0).id, 222u);
}

}  // namespace
