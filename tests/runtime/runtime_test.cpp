#include "runtime/await_on.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "runtime/sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <numeric>
#include <set>
#include <stdexcept>
#include <thread>

using namespace std::chrono_literals;
using runtime::Awaitable;

namespace {

struct RuntimeTest : ::testing::Test {
  runtime::Runtime rt{4, 2};
};

TEST_F(RuntimeTest, MutexIsExclusiveUnderContention) {
  runtime::AsyncMutex m;
  int inside = 0, max_inside = 0, total = 0;
  runtime::TaskSet set;
  for (int i = 0; i < 32; ++i) {
    set.spawn(rt.executor(), [&]() -> Awaitable<void> {
      for (int k = 0; k < 50; ++k) {
        auto g = co_await m.lock();
        max_inside = std::max(max_inside, ++inside);
        ++total;
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        --inside;
      }
    });
  }
  ASSERT_TRUE(set.join_all_blocking_for(30s));
  EXPECT_EQ(max_inside, 1);
  EXPECT_EQ(total, 32 * 50);
  EXPECT_FALSE(m.is_locked());
}

TEST_F(RuntimeTest, TimedLockRunsOutAndLaterSucceeds) {
  runtime::AsyncMutex m;
  auto held = m.lock_blocking();
  auto start = runtime::Clock::now();
  bool got = rt.block_on([&]() -> Awaitable<bool> { co_return (co_await m.lock_for(100ms)).has_value(); });
  EXPECT_FALSE(got);
  EXPECT_GE(runtime::Clock::now() - start, 100ms);
  held.release();
  got = rt.block_on([&]() -> Awaitable<bool> { co_return (co_await m.lock_for(100ms)).has_value(); });
  EXPECT_TRUE(got);
  EXPECT_FALSE(m.is_locked());
}

TEST_F(RuntimeTest, AbortedWaiterLeavesMutexUsable) {
  runtime::AsyncMutex m;
  auto held = m.lock_blocking();
  std::atomic<bool> acquired{false};
  auto waiting = rt.spawn([&]() -> Awaitable<void> {
    auto g = co_await m.lock();
    acquired = true;
  });
  std::this_thread::sleep_for(50ms);
  waiting.abort();
  ASSERT_TRUE(waiting.join_blocking_for(2s));
  EXPECT_FALSE(acquired);
  held.release();
  EXPECT_FALSE(m.is_locked());
  // A later waiter is not blocked by the aborted one.
  EXPECT_TRUE(rt.block_on([&]() -> Awaitable<bool> { co_return (co_await m.lock_for(1s)).has_value(); }));
}

TEST_F(RuntimeTest, AbortRacingHandOffNeverLeaksTheMutex) {
  runtime::AsyncMutex m;
  for (int i = 0; i < 200; ++i) {
    auto held = m.lock_blocking();
    auto t = rt.spawn([&]() -> Awaitable<void> { auto g = co_await m.lock(); });
    std::this_thread::sleep_for(std::chrono::microseconds(i % 7 * 20));
    t.abort();
    held.release();
    ASSERT_TRUE(t.join_blocking_for(2s));
    ASSERT_FALSE(m.is_locked()) << "round " << i;
  }
}

TEST_F(RuntimeTest, ChannelDeliversEverythingFromManyThreadsThenCloses) {
  auto [tx, rx] = runtime::channel<int>(64);
  constexpr int kThreads = 6, kEach = 2000;
  std::atomic<int> full{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kThreads; ++p) {
    producers.emplace_back([p, tx = tx, &full]() mutable {
      for (int i = 0; i < kEach; ++i) {
        while (tx.try_send(p * kEach + i) == runtime::SendResult::Full) {
          ++full;
          std::this_thread::yield();
        }
      }
    });
  }
  tx.reset();
  std::set<int> got;
  rt.block_on([&]() -> Awaitable<void> {
    while (auto v = co_await rx.recv()) got.insert(*v);
  });
  for (auto& t : producers) t.join();
  EXPECT_EQ(got.size(), size_t(kThreads * kEach));
}

TEST_F(RuntimeTest, ChannelRefusesWhenFullAndKeepsQueuedItemsAfterClose) {
  auto [tx, rx] = runtime::channel<int>(2);
  EXPECT_EQ(tx.try_send(1), runtime::SendResult::Sent);
  EXPECT_EQ(tx.try_send(2), runtime::SendResult::Sent);
  EXPECT_EQ(tx.try_send(3), runtime::SendResult::Full);
  auto tx2 = tx;
  tx.reset();
  EXPECT_FALSE(rx.is_closed());
  tx2.reset();
  EXPECT_TRUE(rx.is_closed());  // seen while items are still queued
  int v = 0;
  EXPECT_EQ(rx.try_recv(v), runtime::RecvStatus::Item);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(rx.recv_blocking_for(v, 10ms), runtime::RecvStatus::Item);
  EXPECT_EQ(v, 2);
  EXPECT_EQ(rx.try_recv(v), runtime::RecvStatus::Closed);
}

// A batch goes in order as far as there is room, counts towards a batching receiver's weight (so
// one batch ends its wait), and is refused whole once the receiver is gone.
TEST_F(RuntimeTest, SendAllTakesWhatFitsInOrderAndWakesABatchingReceiver) {
  auto [tx, rx] = runtime::channel<int>(4);
  rx.wake_at(3);
  ASSERT_EQ(tx.try_send(1), runtime::SendResult::Sent);
  auto waiting = std::async(std::launch::async, [&] {
    return rt.block_on([&]() -> Awaitable<bool> {
      co_await runtime::wait_any_until(runtime::Clock::now() + 10s, rx);
      co_return rx.size() >= 3;
    });
  });
  std::this_thread::sleep_for(30ms);
  std::vector<int> batch{2, 3, 4, 5};
  EXPECT_EQ(tx.try_send_all(batch.begin(), batch.end()), 3u);
  EXPECT_TRUE(waiting.get());
  std::vector<int> got;
  for (int v = 0; rx.try_recv(v) == runtime::RecvStatus::Item;) got.push_back(v);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4}));
  rx.reset();
  EXPECT_EQ(tx.try_send_all(batch.begin(), batch.end()), 0u);
}

// A waiting send, from a plain thread or a task, goes through once the receiver makes room, runs
// out at its deadline while the channel stays full, and ends as Closed when the receiver goes;
// nothing is lost or sent twice.
TEST_F(RuntimeTest, WaitingSendsGoThroughWhenRoomIsMade) {
  auto [tx, rx] = runtime::channel<int>(1);
  ASSERT_EQ(tx.try_send(1), runtime::SendResult::Sent);
  auto blocking = std::async(std::launch::async, [tx = tx]() mutable { return tx.send_blocking(2); });
  auto task_send = [&tx = tx](int v, runtime::Duration limit) {
    return [&tx, v, limit]() -> Awaitable<runtime::SendResult> {
      int value = v;
      co_return co_await tx.send_until(value, runtime::Clock::now() + limit);
    };
  };
  EXPECT_EQ(rt.block_on(task_send(3, 50ms)), runtime::SendResult::Full);
  auto waiting = std::async(std::launch::async, [&] { return rt.block_on(task_send(3, 10s)); });
  std::set<int> got;
  for (int i = 0; i < 3; ++i) {
    int v = 0;
    ASSERT_EQ(rx.recv_blocking_for(v, 5s), runtime::RecvStatus::Item);
    got.insert(v);
  }
  EXPECT_EQ(got, (std::set<int>{1, 2, 3}));
  EXPECT_EQ(blocking.get(), runtime::SendResult::Sent);
  EXPECT_EQ(waiting.get(), runtime::SendResult::Sent);

  ASSERT_EQ(tx.try_send(4), runtime::SendResult::Sent);
  auto stuck = std::async(std::launch::async, [tx = tx]() mutable { return tx.send_blocking(5); });
  auto stuck_task = std::async(std::launch::async, [&] { return rt.block_on(task_send(6, 10s)); });
  std::this_thread::sleep_for(50ms);
  rx.reset();
  EXPECT_EQ(stuck.get(), runtime::SendResult::Closed);
  EXPECT_EQ(stuck_task.get(), runtime::SendResult::Closed);
}

// A batching receiver's wait ends once the queued items weigh enough or the channel closes; what
// is queued is taken either way, and the close still delivers the last, lighter batch.
TEST_F(RuntimeTest, BatchingReceiverWakesAtItsWeightOrTheClose) {
  auto [tx, rx] = runtime::channel<std::vector<float>>(16);
  rx.wake_at(100, [](const std::vector<float>& b) { return b.size(); });
  auto wait = [&](runtime::Duration limit) {
    return rt.block_on([&, limit]() -> Awaitable<bool> {
      const auto t0 = runtime::Clock::now();
      co_await runtime::wait_any_until(t0 + limit, rx);
      co_return runtime::Clock::now() - t0 < limit;
    });
  };
  tx.try_send(std::vector<float>(60));
  EXPECT_FALSE(wait(80ms));  // 60 of 100: the wait runs out
  std::thread more([tx = tx]() mutable {
    std::this_thread::sleep_for(30ms);
    tx.try_send(std::vector<float>(50));
  });
  EXPECT_TRUE(wait(10s));
  more.join();
  std::vector<float> b;
  EXPECT_EQ(rx.try_recv(b), runtime::RecvStatus::Item);
  EXPECT_EQ(b.size(), 60u);
  EXPECT_EQ(rx.try_recv(b), runtime::RecvStatus::Item);
  EXPECT_EQ(b.size(), 50u);
  tx.try_send(std::vector<float>(10));
  std::thread closer([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(30ms);
    tx.reset();
  });
  EXPECT_TRUE(wait(10s));
  closer.join();
  auto last = rt.block_on([&]() -> Awaitable<std::optional<std::vector<float>>> { co_return co_await rx.recv(); });
  ASSERT_TRUE(last);
  EXPECT_EQ(last->size(), 10u);
  EXPECT_EQ(rx.try_recv(b), runtime::RecvStatus::Closed);
}

TEST_F(RuntimeTest, SendToDroppedReceiverIsClosed) {
  auto [tx, rx] = runtime::channel<int>(2);
  rx.reset();
  EXPECT_EQ(tx.try_send(1), runtime::SendResult::Closed);
  EXPECT_TRUE(tx.is_closed());
}

TEST_F(RuntimeTest, AbortedReceiverEndsCleanly) {
  auto [tx, rx] = runtime::channel<int>(2);
  auto t = rt.spawn([&rx = rx]() -> Awaitable<void> { co_await rx.recv(); });
  std::this_thread::sleep_for(20ms);
  t.abort();
  EXPECT_TRUE(t.join_blocking_for(2s));
  EXPECT_EQ(tx.try_send(5), runtime::SendResult::Sent);
}

// What an aborted task sees at its waits (a sleep, an event, a channel) counts as its abort; the
// failures a body throws do not, a system error of another kind among them.
TEST_F(RuntimeTest, AnAbortAtEveryKindOfWaitIsTellableFromAFailure) {
  auto [tx, rx] = runtime::channel<int>(2);
  runtime::Event never;
  std::vector<std::function<Awaitable<void>()>> waits = {
      [] { return runtime::sleep_for(1h); },
      [&never] { return never.wait(); },
      [&rx = rx]() -> Awaitable<void> { co_await rx.recv(); },
  };
  for (std::size_t i = 0; i < waits.size(); ++i) {
    std::promise<bool> seen;
    auto t = rt.spawn([&]() -> Awaitable<void> {
      try {
        auto w = waits[i]();
        co_await std::move(w);
      } catch (const std::exception& e) {
        seen.set_value(runtime::is_abort(e));
        throw;
      }
    });
    std::this_thread::sleep_for(20ms);
    t.abort();
    auto f = seen.get_future();
    ASSERT_EQ(f.wait_for(2s), std::future_status::ready) << i;
    EXPECT_TRUE(f.get()) << i;
  }
  EXPECT_FALSE(runtime::is_abort(std::runtime_error("disk full")));
  EXPECT_FALSE(runtime::is_abort(boost::system::system_error(asio::error::timed_out)));
}

// A receive with a deadline returns a queued or arriving item, runs out when nothing comes, and
// sees the close of the last sender, also while it waits.
TEST_F(RuntimeTest, DeadlineReceiveTakesItemTimesOutAndSeesClose) {
  auto [tx, rx] = runtime::channel<int>(4);
  struct Seen {
    runtime::RecvStatus status;
    int value;
    runtime::Duration waited;
  };
  auto recv = [&rx = rx](runtime::Duration limit) {
    return [&rx, limit]() -> Awaitable<Seen> {
      int v = -1;
      const auto t0 = runtime::Clock::now();
      auto st = co_await rx.recv_for(v, limit);
      co_return Seen{st, v, runtime::Clock::now() - t0};
    };
  };
  tx.try_send(7);
  auto queued = rt.block_on(recv(1s));
  EXPECT_EQ(queued.status, runtime::RecvStatus::Item);
  EXPECT_EQ(queued.value, 7);
  EXPECT_LT(queued.waited, 100ms);

  auto empty = rt.block_on(recv(60ms));
  EXPECT_EQ(empty.status, runtime::RecvStatus::Empty);
  EXPECT_GE(empty.waited, 60ms);
  EXPECT_LT(empty.waited, 1s);

  std::thread late([tx = tx]() mutable {
    std::this_thread::sleep_for(50ms);
    tx.try_send(8);
  });
  auto arrived = rt.block_on(recv(5s));
  late.join();
  EXPECT_EQ(arrived.status, runtime::RecvStatus::Item);
  EXPECT_EQ(arrived.value, 8);
  EXPECT_LT(arrived.waited, 2s);

  std::thread closer([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(50ms);
    tx.reset();
  });
  auto closed = rt.block_on(recv(5s));
  closer.join();
  EXPECT_EQ(closed.status, runtime::RecvStatus::Closed);
  EXPECT_LT(closed.waited, 2s);
}

// Wakes from a plain thread race short deadlines: every item still arrives once, in order, and
// the close ends the receiver.
TEST_F(RuntimeTest, TimedReceivesRacingWakesLoseNothing) {
  constexpr int kItems = 3000;
  auto [tx, rx] = runtime::channel<int>(1);
  std::thread sender([tx = std::move(tx)]() mutable {
    for (int i = 0; i < kItems; ++i) {
      while (tx.try_send(i) == runtime::SendResult::Full) std::this_thread::yield();
      if (i % 3 == 0) std::this_thread::sleep_for(50us);
    }
  });
  auto got = rt.block_on([&rx = rx]() -> Awaitable<std::vector<int>> {
    std::vector<int> seen;
    for (;;) {
      int v = -1;
      auto st = co_await rx.recv_for(v, 100us);
      if (st == runtime::RecvStatus::Closed) break;
      if (st == runtime::RecvStatus::Item) seen.push_back(v);
    }
    co_return seen;
  });
  sender.join();
  std::vector<int> want(kItems);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(got, want);
}

// The select wakes for an item on any of its channels or a close, waits out its deadline when
// nothing happens, skips a channel that had already ended, and leaves the items queued.
TEST_F(RuntimeTest, WaitAnyWakesOnEitherChannelOrTheDeadline) {
  auto a = runtime::channel<int>(4);
  auto b = runtime::channel<std::string>(4);
  auto wait = [&](runtime::Duration limit) {
    return rt.block_on([&, limit]() -> Awaitable<runtime::Duration> {
      const auto t0 = runtime::Clock::now();
      co_await runtime::wait_any_until(t0 + limit, a.second, b.second);
      co_return runtime::Clock::now() - t0;
    });
  };
  EXPECT_GE(wait(60ms), 60ms);
  std::thread late([&] {
    std::this_thread::sleep_for(50ms);
    b.first.try_send("x");
  });
  EXPECT_LT(wait(5s), 2s);
  late.join();
  EXPECT_EQ(b.second.size(), 1u);
  EXPECT_LT(wait(5s), 100ms);  // still queued: ready at once
  std::string s;
  b.second.try_recv(s);

  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    a.first.reset();
  });
  EXPECT_LT(wait(5s), 2s);
  closer.join();
  // `a` had ended before this wait began: only the deadline or `b` can end it.
  EXPECT_GE(wait(60ms), 60ms);
}

TEST_F(RuntimeTest, CellsUnderConcurrentWriters) {
  auto cell = runtime::make_shared_cell<int>(0);
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([cell] {
      for (int k = 0; k < 10000; ++k) cell->update([](int& v) { ++v; });
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(cell->get(), 80000);
  EXPECT_EQ(cell->exchange(1), 80000);
}

TEST_F(RuntimeTest, OneShotDeliversOrReportsDroppedSender) {
  {
    auto [tx, rx] = runtime::oneshot<int>();
    std::thread t([tx = std::move(tx)]() mutable { tx.send(42); });
    auto v = rt.block_on(rx.wait());
    t.join();
    EXPECT_EQ(v, 42);
  }
  {
    auto [tx, rx] = runtime::oneshot<>();
    std::thread t([tx = std::move(tx)]() mutable { std::this_thread::sleep_for(10ms); });
    auto v = rt.block_on(rx.wait());
    t.join();
    EXPECT_FALSE(v.has_value());
  }
}

TEST_F(RuntimeTest, WatchSeesLatestValueAndSenderDrop) {
  auto [tx, rx] = runtime::watch<int>(0);
  auto rx2 = tx.subscribe();
  std::atomic<int> last{-1};
  auto t = rt.spawn([&, rx = rx]() mutable -> Awaitable<void> {
    while (co_await rx.changed()) last = rx.borrow();
  });
  for (int i = 1; i <= 100; ++i) tx.send(i);
  EXPECT_TRUE(rx2.wait_changed_for(1s));
  EXPECT_EQ(rx2.borrow_and_update(), 100);
  EXPECT_FALSE(rx2.has_changed());
  { auto gone = std::move(tx); }
  ASSERT_TRUE(t.join_blocking_for(2s));
  EXPECT_EQ(last.load(), 100);
}

TEST_F(RuntimeTest, TaskSetDeadlineAndAbort) {
  runtime::TaskSet set;
  std::atomic<int> finished{0};
  for (int i = 0; i < 5; ++i)
    set.spawn(rt.executor(), [&]() -> Awaitable<void> {
      co_await runtime::sleep_for(10ms);
      ++finished;
    });
  for (int i = 0; i < 3; ++i)
    set.spawn(rt.executor(), [&]() -> Awaitable<void> { co_await runtime::sleep_for(1h); });
  EXPECT_FALSE(rt.block_on(set.wait_all_for(200ms)));
  EXPECT_EQ(finished.load(), 5);
  EXPECT_EQ(set.running(), 3u);
  set.abort_all();
  EXPECT_TRUE(rt.block_on(set.wait_all_for(2s)));
  EXPECT_EQ(set.running(), 0u);
}

// The schedule after a tick: one period on when on time; when late, the ticks missed are skipped
// and the next deadline stays on the original grid (never a burst, never a grid restarted late).
TEST(IntervalSchedule, MissedTicksAreSkippedOnTheOriginalGrid) {
  const runtime::TimePoint t0{};
  struct Case {
    runtime::Duration scheduled, now, next;
  } cases[] = {
      {0ms, 0ms, 50ms},       // on time
      {0ms, 10ms, 50ms},      // a little late: the next deadline is still ahead
      {50ms, 99ms, 100ms},    // just before the next deadline
      {50ms, 100ms, 150ms},   // exactly on the next deadline: that one is missed too
      {50ms, 230ms, 250ms},   // three ticks missed
      {0ms, 1001ms, 1050ms},  // twenty missed
  };
  for (const auto& c : cases)
    EXPECT_EQ(runtime::next_tick_after(t0 + c.scheduled, t0 + c.now, 50ms) - t0, c.next)
        << "scheduled " << c.scheduled.count() << " ns, now " << c.now.count() << " ns";
}

// On the real timer: the late tick fires at once and the one after it waits for the grid. Timers
// never fire early, so these bounds hold however loaded the machine is.
TEST_F(RuntimeTest, IntervalSkipsMissedTicks) {
  rt.block_on([&]() -> Awaitable<void> {
    auto start = runtime::Clock::now();  // no later than the grid's origin
    runtime::Interval iv(co_await asio::this_coro::executor, 50ms);
    co_await iv.tick();  // immediate
    std::this_thread::sleep_for(180ms);  // miss three ticks
    co_await iv.tick();                  // the late tick, at once
    auto late = runtime::Clock::now();
    co_await iv.tick();
    auto next = runtime::Clock::now();
    // Not a burst: the tick after the late one comes no earlier than the next point of the grid.
    EXPECT_GE(next - start, 200ms);
    EXPECT_GT(next, late);
  }());
}

// An upkeep request returns at once, even with a worker busy; each worker runs it once, the busy
// one after its handler, however many handlers it runs afterwards; a second request runs again.
TEST_F(RuntimeTest, EachWorkerRunsAnUpkeepRequestOnceWithoutWaiting) {
  std::mutex m;
  std::map<std::thread::id, int> ran;
  std::atomic<bool> busy_done{false};
  std::atomic<bool> busy_first{true};
  std::thread::id busy_thread;
  std::promise<void> busy_started;
  asio::post(rt.context(), [&] {
    busy_thread = std::this_thread::get_id();
    busy_started.set_value();
    std::this_thread::sleep_for(300ms);
    busy_done = true;
  });
  busy_started.get_future().wait();
  auto upkeep = [&] {
    EXPECT_TRUE(rt.on_worker_thread());
    std::lock_guard l(m);
    if (std::this_thread::get_id() == busy_thread && !busy_done) busy_first = false;
    ++ran[std::this_thread::get_id()];
  };
  // The runtime's other work goes on meanwhile: handlers keep coming until every worker has run
  // the request (or the time is up).
  auto until_all_ran = [&](int times) {
    const auto end = std::chrono::steady_clock::now() + 5s;
    for (;;) {
      {
        std::lock_guard l(m);
        if (ran.size() == 4 && std::all_of(ran.begin(), ran.end(), [&](auto& r) { return r.second >= times; })) break;
      }
      if (std::chrono::steady_clock::now() > end) break;
      asio::post(rt.context(), [] {});
      std::this_thread::sleep_for(1ms);
    }
    for (int i = 0; i < 200; ++i) asio::post(rt.context(), [] {});
    std::this_thread::sleep_for(50ms);
  };
  const auto t0 = std::chrono::steady_clock::now();
  rt.on_each_worker_soon(upkeep);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
  until_all_ran(1);
  {
    std::lock_guard l(m);
    ASSERT_EQ(ran.size(), 4u);
    for (auto& [id, n] : ran) EXPECT_EQ(n, 1);
    EXPECT_TRUE(busy_first) << "the busy worker ran the request inside its handler";
  }
  rt.on_each_worker_soon(upkeep);
  until_all_ran(2);
  std::lock_guard l(m);
  ASSERT_EQ(ran.size(), 4u);
  for (auto& [id, n] : ran) EXPECT_EQ(n, 2);
}

// A blocking pool's upkeep request returns at once and reaches each of the pool's threads once,
// even when one thread could take every request; a pool that never started runs nothing.
TEST_F(RuntimeTest, EachThreadOfAStartedBlockingPoolRunsAnUpkeepRequestOnce) {
  const auto speech_threads = runtime::blocking_threads_of(runtime::BlockingKind::Speech);
  ASSERT_GE(speech_threads, 2u);
  std::mutex m;
  std::set<std::thread::id> pool;
  std::map<std::thread::id, int> ran;
  // The pool starts with its first job; each thread marks itself as one of the pool's.
  rt.block_on([&]() -> Awaitable<void> {
    std::vector<runtime::Task> jobs;
    for (unsigned i = 0; i < 4 * speech_threads; ++i)
      jobs.push_back(rt.spawn([&]() -> Awaitable<void> {
        co_await rt.spawn_blocking(runtime::BlockingKind::Speech, [&] {
          std::this_thread::sleep_for(5ms);
          std::lock_guard l(m);
          pool.insert(std::this_thread::get_id());
        });
      }));
    for (auto& j : jobs) co_await j.join();
  });
  ASSERT_EQ(pool.size(), speech_threads);
  auto count = [&] {
    std::lock_guard l(m);
    ++ran[std::this_thread::get_id()];
  };
  for (int round = 1; round <= 2; ++round) {
    const auto t0 = std::chrono::steady_clock::now();
    rt.on_each_blocking_thread_soon(runtime::BlockingKind::Speech, count);
    rt.on_each_blocking_thread_soon(runtime::BlockingKind::Files, count);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 50ms);
    std::this_thread::sleep_for(runtime::kPoolUpkeepWait + 300ms);
    std::lock_guard l(m);
    EXPECT_EQ(ran.size(), speech_threads) << "round " << round;
    for (auto& [id, n] : ran) {
      EXPECT_TRUE(pool.contains(id)) << "round " << round << ": a thread outside the speech pool ran it";
      EXPECT_EQ(n, round) << "round " << round;
    }
  }
}

// A thread busy with a longer job when the upkeep is asked for (or one a loaded machine has not
// yet run) still takes it once free.
TEST(PoolUpkeep, AThreadBusyMeanwhileTakesItOnceFree) {
  asio::thread_pool pool(3);
  std::mutex m;
  std::map<std::thread::id, int> ran;
  std::atomic<bool> busy{false};
  asio::post(pool, [&] {
    busy = true;
    std::this_thread::sleep_for(runtime::kPoolUpkeepWait * 6);
  });
  while (!busy) std::this_thread::yield();
  runtime::on_each_pool_thread_soon(pool, 3, [&] {
    std::lock_guard l(m);
    ++ran[std::this_thread::get_id()];
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  auto all = [&] {
    std::lock_guard l(m);
    return ran.size() == 3;
  };
  while (!all() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  pool.join();
  EXPECT_EQ(ran.size(), 3u);
  for (auto& [id, n] : ran) EXPECT_EQ(n, 1);
}

TEST_F(RuntimeTest, BlockingPoolRunsOffTheRuntime) {
  auto v = rt.block_on([&]() -> Awaitable<int> {
    co_return co_await rt.spawn_blocking([] {
      std::this_thread::sleep_for(10ms);
      return 7;
    });
  });
  EXPECT_EQ(v, 7);
}

// A task aborted while it waits for a job on another pool (a pool of its own through `await_on`,
// or the runtime's blocking pool) ends once the job is done, and the process lives on; a job's
// failure still reaches the awaiting task. Each case aborts while its job is held on a latch, so
// the abort always comes first.
TEST_F(RuntimeTest, AbortWhileAJobOnAnotherPoolRunsEndsTheTaskCleanly) {
  asio::thread_pool pool(2);
  struct Case {
    bool job_fails;
    bool abort;
    const char* seen;  // what the task saw after the job
  };
  const Case cases[] = {{false, true, "value"}, {true, true, "error"}, {true, false, "error"}, {false, false, "value"}};
  for (const bool blocking_pool : {false, true}) {
    for (const auto& c : cases) {
      for (int round = 0; round < 20; ++round) {
        std::promise<void> started, release;
        auto go = release.get_future().share();
        std::string seen = "none";
        auto run = [&started, go, fails = c.job_fails] {
          started.set_value();
          go.wait();
          if (fails) throw std::runtime_error("job failed");
          return 7;
        };
        auto job = [&run]() -> Awaitable<int> { co_return run(); };
        auto task = rt.spawn([&]() -> Awaitable<void> {
          try {
            auto op = blocking_pool ? rt.spawn_blocking(run) : runtime::await_on(pool, job());
            const int v = co_await std::move(op);
            seen = v == 7 ? "value" : "wrong";
          } catch (const std::runtime_error&) {
            seen = "error";
          }
          co_await runtime::sleep_for(c.abort ? 1h : 0ms);
        });
        started.get_future().wait();
        if (c.abort) {
          task.abort();
          std::this_thread::sleep_for(5ms);  // the abort reaches every pool before the job ends
        }
        release.set_value();
        ASSERT_TRUE(task.join_blocking_for(2s)) << c.seen;
        EXPECT_EQ(seen, c.seen) << "fails=" << c.job_fails << " abort=" << c.abort << " blocking pool=" << blocking_pool;
      }
    }
  }
}

TEST(SerialThreadTest, RunsInOrderOnOneThread) {
  runtime::SerialThread st;
  std::vector<int> order;
  for (int i = 0; i < 10; ++i) st.post([&, i] { order.push_back(i); });
  st.run_and_wait([&] { EXPECT_TRUE(st.on_this_thread()); });
  EXPECT_EQ(order.size(), 10u);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
}

}  // namespace
