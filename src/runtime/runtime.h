// The shared asynchronous runtime: an io_context run by a pool of threads for coroutines, a
// separate pool for blocking work, task handles that can be awaited with a deadline or aborted,
// and interval timers.
#pragma once

// Coroutine rules (g++ 12, Asio 1.81), which every task here follows:
// - A lambda coroutine keeps its captures in the lambda object, not in the coroutine frame. Calling
//   a temporary lambda and letting it die while its coroutine runs leaves the frame pointing at
//   freed captures. `runtime::invoke_owned(f)` moves the lambda into a coroutine of its own that
//   awaits it, and `spawn` uses it for every lambda.
// - g++ 12 has miscompiled `co_await` on a temporary awaitable built from a capturing lambda (for
//   example `co_await spawn_blocking([&]{...})`): bind the lambda to a named local first, and move
//   a returned awaitable into a local (`auto op = db->get_recording(id); co_await std::move(op);`)
//   before awaiting it.
// - g++ 12 destroys a temporary lambda twice when its full-expression contains a `co_await`
//   anywhere, even one that does not await the lambda: `spawn(co_await asio::this_coro::executor,
//   [p] {...})` destroys the captures twice (a `shared_ptr` capture frees its object while others
//   still use it). Take the awaited value into a local first and pass the lambda as a named local.
// - Every task may be aborted at any wait through Asio cancellation; clean up with RAII, not after
//   the wait.
// - Work on another pool goes through `runtime::await_on` (`runtime/await_on.h`), which does not
//   hand the awaiting task's abort on to the job: Asio 1.81 throws out of the pool's thread (and
//   ends the process) when a spawned coroutine sees a cancellation after its body is done. An
//   aborted task ends at its next wait once the job has finished. `Runtime::spawn_blocking` goes
//   through it too. The database's statements run on threads of their own (`db::Workers`), each
//   job on the thread that went idle last, and hand no abort on either. One exception:
//   `db::Pool::run_here` runs a one-row statement by key (the favourite switch) on the calling
//   worker when a connection is idle and no other connection holds a lock (busy timeout 0, never
//   waiting), sparing the hand-off to a pool thread and back; otherwise it goes to the pool like
//   any statement.
// - The program sets glibc's mmap and trim thresholds to 32 MiB at start (`lib/allocator.h` says
//   why), so the row text a list or search builds on a database thread stays in that thread's heap
//   for the next call. What a recording freed goes back at its end (`core/heap.h`): the speech
//   engine's buffers are freed at glibc's own trim threshold, each capture thread gives its heap's
//   free top back as it ends, and the teardown trims every heap and asks each runtime worker to
//   give back its top after its current handler (`Runtime::on_each_worker_soon`, which waits for no
//   worker). Record streams run on a PulseAudio connection of their own that ends with the last of
//   them: a connection keeps every page of the server's shared pool that a stream read mapped.
// - Blocking work names its kind (`runtime::BlockingKind`). General work (the keychain, small
//   files, probes with deadlines) shares the four-thread blocking pool; calendar expansion, network
//   transfers (the sign-in's code exchange with the save of its tokens is one such job), reads of
//   files of unbounded size or number (and the syncs of a recording's WAV files, which wait on the
//   disk) and speech (model loads, engine states, recognition) run on small pools of their own (2,
//   4, 2 and 2 threads), so stalled servers or disks, hostile files or any client's audio hold only
//   the threads of their kind. Speech threads run at nice 10, and the
//   engine's compute threads inherit it.

// A module that sleeps or polls says why where it does: a sleep stands only where the behaviour
// itself sets an interval, or where there is nothing yet to wait on.

#include "runtime/await_on.h"

#include <fcntl.h>

#include <boost/asio.hpp>

#include <atomic>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace asio = boost::asio;

namespace runtime {

using Executor = asio::any_io_executor;
template <class T = void>
using Awaitable = asio::awaitable<T>;
using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using TimePoint = Clock::time_point;

namespace detail {

// One parked waiter. `wake` may be called from any thread, any number of times; the waiter sees
// at most one wake-up. Waiting honours the awaiting coroutine's cancellation.
// The wait is one timer wait (without a deadline, one that never expires): a wake cancels it, so
// a wake-up costs the one completion that resumes the waiter, on one worker, and a flag tells a
// wake from the awaiting task's cancellation, which cancels the same wait.
class Waiter {
 public:
  explicit Waiter(const Executor& ex) : timer_(ex) {}
  void wake();
  // True when woken, false when the deadline passed first. Throws operation_aborted when the
  // awaiting task is cancelled.
  Awaitable<bool> wait(std::optional<TimePoint> deadline);

 private:
  // Guards the timer, which a wake cancels from its own thread, and the flag.
  std::mutex m_;
  asio::steady_timer timer_;
  bool woken_ = false;
};

}  // namespace detail

// A level-triggered event: once set it stays set. Awaitable from coroutines and waitable from
// plain threads.
class Event {
 public:
  void set();
  bool is_set() const;
  Awaitable<void> wait();
  Awaitable<bool> wait_until(TimePoint deadline);
  Awaitable<bool> wait_for(Duration d) { return wait_until(Clock::now() + d); }
  bool wait_blocking_for(Duration d) const;
  void wait_blocking() const;

 private:
  Awaitable<bool> wait_impl(std::optional<TimePoint> deadline);
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  bool set_ = false;
  std::vector<std::shared_ptr<detail::Waiter>> waiters_;
};

// Whether `e` is a task's abort (every wait reports it as Asio's operation_aborted) rather than a
// failure: the way out of a task's body that is neither logged nor told as an error.
bool is_abort(const std::exception& e);

// Handle to a spawned task. Copies share the task. Aborting cancels the task at its current (or
// next) wait; a task ends either normally, with an exception (logged and swallowed) or aborted.
class Task {
 public:
  Task() = default;
  bool valid() const { return static_cast<bool>(s_); }
  void abort() const;
  bool finished() const;
  Awaitable<void> join() const;
  Awaitable<bool> wait_for(Duration d) const;  // true when the task ended within d
  bool join_blocking_for(Duration d) const;
  void join_blocking() const;

  struct State;

 private:
  friend Task spawn(const Executor& ex, Awaitable<void> body);
  std::shared_ptr<State> s_;
};

// Starts `body` on its own strand of `ex` and returns its handle.
Task spawn(const Executor& ex, Awaitable<void> body);

// Calls a coroutine lambda and keeps the lambda (and so its captures) alive until the coroutine
// ends. A lambda coroutine's captures live in the lambda object, not in the coroutine frame, so a
// temporary lambda must never be called and left to die while its coroutine still runs.
template <class F>
  requires std::invocable<F&>
auto invoke_owned(F f) -> std::invoke_result_t<F&> {
  co_return co_await f();
}

template <class F>
  requires std::invocable<F&>
Task spawn(const Executor& ex, F f) {
  return spawn(ex, invoke_owned(std::move(f)));
}

// A group of tasks that are aborted or awaited together.
class TaskSet {
 public:
  Task spawn(const Executor& ex, Awaitable<void> body);
  template <class F>
    requires std::invocable<F&>
  Task spawn(const Executor& ex, F f) {
    return spawn(ex, invoke_owned(std::move(f)));
  }
  void add(Task t);
  void abort_all();
  // True when every task ended before the deadline.
  Awaitable<bool> wait_all_for(Duration d);
  bool join_all_blocking_for(Duration d);
  std::size_t size() const;
  std::size_t running() const;

 private:
  std::vector<Task> snapshot() const;
  mutable std::mutex m_;
  std::vector<Task> tasks_;
};

// Interval timer that skips missed ticks: when a tick is late, the following ticks stay on the
// original schedule instead of firing in a burst.
// The deadline after a tick scheduled for `scheduled` ran at `now`: one period on, or, when that
// has passed too, the first point of the same grid after `now` (missed ticks are skipped, never
// run in a burst, and the grid is never restarted at the late tick).
TimePoint next_tick_after(TimePoint scheduled, TimePoint now, Duration period);

class Interval {
 public:
  Interval(const Executor& ex, Duration period, bool first_tick_immediate = true);
  Awaitable<void> tick();
  Duration period() const { return period_; }

 private:
  asio::steady_timer timer_;
  Duration period_;
  TimePoint next_;
};

// Sleeps for `d`; cancellable.
Awaitable<void> sleep_for(Duration d);

// The process runtime: worker threads for coroutines and a separate pool for blocking calls.
// Coroutines only wait and hand work on (recognition, files and the database run elsewhere), so
// two workers are enough; every further worker adds wake-ups while a recording runs (eight
// workers cost the recording twice the CPU of two).
inline constexpr unsigned kDefaultWorkers = 2;

// Kinds of blocking work. General work is short or has a time limit (the keychain, small files,
// probes with deadlines). The slow kinds, whose time depends on what the user's files or distant
// servers do, run on threads of their own, a few at a time each, so that jobs of one kind can
// never hold the threads that every other command needs.
enum class BlockingKind {
  General,
  Calendar,  // expanding calendar events
  Network,   // transfers to and from servers
  Files,     // reading files of unbounded size or number; syncing files to the disk
  Speech,    // loading speech models and recognising audio (a second or more each, on any client's audio)
};
inline constexpr std::size_t kBlockingKinds = 5;
// Threads of each kind's own pool (the general pool's are the constructor's).
unsigned blocking_threads_of(BlockingKind kind);

class Runtime {
 public:
  // `name` names the worker threads (up to 15 characters; a text that outlives the runtime).
  explicit Runtime(unsigned workers = kDefaultWorkers, unsigned blocking_threads = 4, const char* name = "ostrel-runtime");
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() { return io_.get_executor(); }
  asio::io_context& context() { return io_; }
  asio::thread_pool& blocking_pool() { return blocking_; }

  Task spawn(Awaitable<void> body) { return runtime::spawn(executor(), std::move(body)); }
  template <class F>
    requires std::invocable<F&>
  Task spawn(F f) {
    return runtime::spawn(executor(), std::move(f));
  }

  // Runs `aw` on the runtime and blocks the calling (non-runtime) thread until it finishes.
  template <class T>
  T block_on(Awaitable<T> aw) {
    return asio::co_spawn(io_, std::move(aw), asio::use_future).get();
  }
  template <class F>
    requires std::invocable<F&>
  auto block_on(F f) {
    return asio::co_spawn(io_, std::move(f), asio::use_future).get();
  }

  // Runs `f` on the blocking pool of its kind; the awaiting coroutine resumes on its own executor.
  // An abort of the awaiting task is not handed on to the job (see `await_on`): the task ends at
  // its next wait.
  template <class F>
  auto spawn_blocking(BlockingKind kind, F f) -> Awaitable<std::invoke_result_t<F>> {
    auto op = await_on(pool_of(kind), call_blocking(std::move(f)));
    co_return co_await std::move(op);
  }
  template <class F>
  auto spawn_blocking(F f) -> Awaitable<std::invoke_result_t<F>> {
    return spawn_blocking(BlockingKind::General, std::move(f));
  }
  // The pool that runs blocking work of `kind`; the slow kinds' pools start on first use.
  asio::thread_pool& pool_of(BlockingKind kind);

  // Has every worker run `fn` once, after the handler it is running (an idle worker when it is
  // woken), and returns at once: for upkeep of the threads themselves (their heaps) after a burst
  // of work. No worker waits for another. A later call replaces a request a worker has not taken.
  void on_each_worker_soon(std::function<void()> fn);
  // on_each_pool_thread_soon for the threads of `kind`'s pool, if that pool has started.
  void on_each_blocking_thread_soon(BlockingKind kind, std::function<void()> fn);

  // Stops the workers and joins them; never call it from a worker thread.
  void stop();
  bool on_worker_thread() const;

 private:
  // `f` is a parameter, so it lives in the coroutine's frame, not in a lambda that may die first.
  template <class F>
  static auto call_blocking(F f) -> Awaitable<std::invoke_result_t<F&>> {
    co_return f();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  unsigned blocking_threads_;  // the general pool's, declared first: it sizes the pool
  asio::thread_pool blocking_;
  std::mutex kinds_m_;
  std::unique_ptr<asio::thread_pool> kinds_[kBlockingKinds];
  std::vector<std::thread> threads_;
  std::atomic<bool> stopped_{false};
  // The request of on_each_worker_soon, its round, and how many workers have run it.
  std::mutex upkeep_m_;
  std::shared_ptr<const std::function<void()>> upkeep_;
  std::atomic<std::uint64_t> upkeep_round_{0};
  std::atomic<std::size_t> upkeep_taken_{0};
  void take_upkeep();
  void nudge(std::uint64_t round, int left);
};

// Has each of the `threads` threads of `pool` run `fn` once, and returns at once: upkeep of the
// threads themselves (their heaps) after a burst of work, as on_each_worker_soon for the workers. A
// thread pool hands a job to any of its threads, so each thread takes one of `threads` requests and
// waits, kPoolUpkeepWait at most, for the others to take theirs; a request that comes to a thread
// which took one already goes back to the pool, so that a thread busy with another job or not yet
// running on a loaded machine still takes its own once free, within kPoolUpkeepLate.
void on_each_pool_thread_soon(asio::thread_pool& pool, unsigned threads, std::function<void()> fn);
inline constexpr Duration kPoolUpkeepWait = std::chrono::milliseconds(50);
inline constexpr Duration kPoolUpkeepLate = std::chrono::seconds(2);

// Marks a socket's descriptor close-on-exec: Asio opens and accepts sockets without the flag, and
// a listening socket that a started program or a restarted run kept would hold its port.
template <class Socket>
void close_on_exec(Socket& socket) {
  if (!socket.is_open()) return;
  const int fd = socket.native_handle();
  if (const int flags = ::fcntl(fd, F_GETFD); flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Names the calling thread (up to 15 characters) for the system's tools: top -H, /proc, debuggers.
void name_this_thread(const char* name);

// A single thread running posted functions in order; stands in for the GUI main thread in tests
// and serves anywhere a serial queue on a plain thread is needed.
class SerialThread {
 public:
  SerialThread();
  ~SerialThread();
  void post(std::function<void()> fn);
  bool on_this_thread() const { return std::this_thread::get_id() == thread_.get_id(); }
  // Runs `fn` on the thread and waits for it (inline when already on the thread).
  void run_and_wait(const std::function<void()>& fn);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::function<void()>> queue_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace runtime
