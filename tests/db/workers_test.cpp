// The database's statement threads: which thread runs a job, jobs waiting for a thread, failures
// and the threads' upkeep.
#include "db/pool.h"
#include "db/workers.h"
#include "support/test_app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A caller that runs one statement after another keeps to one thread, which still holds what
// the last one used.
TEST(DbWorkers, StatementsOneAfterAnotherKeepToOneThread) {
  testsupport::TestApp t;
  db::Pool pool((t.dir.path() / "recordings.db").string(), db::Database::Limits{});
  std::set<std::thread::id> threads;
  t.rt->block_on([&]() -> runtime::Awaitable<void> {
    for (int i = 0; i < 40; ++i) {
      auto op = pool.run([&](db::Connection& c) {
        c.execute("SELECT 1", {});
        threads.insert(std::this_thread::get_id());
      });
      co_await std::move(op);
    }
  });
  EXPECT_EQ(threads.size(), 1u);
}

// With every thread busy a job waits, and runs on the first thread that ends its job; a job's
// result and its failure reach the task that awaits it, on that task's own executor.
TEST(DbWorkers, AJobWaitsForTheFirstThreadFreeAndItsOutcomeReachesItsCaller) {
  testsupport::TestApp t;
  db::Workers workers(2);
  std::promise<void> release_first, release_second;
  auto first_done = release_first.get_future().share(), second_done = release_second.get_future().share();
  std::atomic<int> started{0};
  std::thread::id first_thread;
  auto hold = [&](std::shared_future<void> until, bool record) {
    return [&, until, record] {
      if (record) first_thread = std::this_thread::get_id();
      ++started;
      until.wait();
      return 1;
    };
  };
  auto a = asio::co_spawn(t.rt->executor(), workers.run(hold(first_done, true)), asio::use_future);
  auto b = asio::co_spawn(t.rt->executor(), workers.run(hold(second_done, false)), asio::use_future);
  while (started < 2) std::this_thread::sleep_for(1ms);
  std::thread::id third_thread;
  auto c = asio::co_spawn(
      t.rt->executor(),
      [&]() -> runtime::Awaitable<bool> {
        auto op = workers.run([&] {
          third_thread = std::this_thread::get_id();
          return 3;
        });
        const int v = co_await std::move(op);
        co_return v == 3 && t.rt->on_worker_thread();
      },
      asio::use_future);
  // Both threads are held: the third job waits.
  EXPECT_EQ(c.wait_for(100ms), std::future_status::timeout);
  release_first.set_value();
  EXPECT_TRUE(c.get());
  EXPECT_EQ(third_thread, first_thread);
  EXPECT_EQ(a.get(), 1);
  release_second.set_value();
  EXPECT_EQ(b.get(), 1);

  auto failing = [&]() -> runtime::Awaitable<std::string> {
    try {
      auto op = workers.run([]() -> int { throw std::runtime_error("no such table"); });
      co_await std::move(op);
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "no failure";
  };
  EXPECT_EQ(t.rt->block_on(failing()), "no such table");
}

// Each thread takes an upkeep request once: the idle ones at once, a busy one after its job.
TEST(DbWorkers, EachThreadTakesItsUpkeepOnceIdleOrBusy) {
  testsupport::TestApp t;
  db::Workers workers(3);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> busy{false};
  auto job = asio::co_spawn(t.rt->executor(), workers.run([&] {
                              busy = true;
                              released.wait();
                            }),
                            asio::use_future);
  while (!busy) std::this_thread::sleep_for(1ms);
  std::mutex m;
  std::multiset<std::thread::id> took;
  workers.on_each_soon([&] {
    std::lock_guard l(m);
    took.insert(std::this_thread::get_id());
  });
  auto taken = [&] {
    std::lock_guard l(m);
    return took.size();
  };
  for (int i = 0; i < 2000 && taken() < 2; ++i) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(taken(), 2u);
  release.set_value();
  job.get();
  for (int i = 0; i < 2000 && taken() < 3; ++i) std::this_thread::sleep_for(1ms);
  std::lock_guard l(m);
  EXPECT_EQ(took.size(), 3u);
  EXPECT_EQ(std::set<std::thread::id>(took.begin(), took.end()).size(), 3u);
}

}  // namespace
