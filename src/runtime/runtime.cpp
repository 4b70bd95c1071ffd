#include "runtime/runtime.h"

#include "runtime/sync.h"

#include <spdlog/spdlog.h>

#include <pthread.h>

#include <algorithm>

namespace runtime {

namespace detail {

void Waiter::wake() {
  std::lock_guard l(m_);
  if (woken_) return;
  woken_ = true;
  timer_.cancel();
}

Awaitable<bool> Waiter::wait(std::optional<TimePoint> deadline) {
  {
    std::lock_guard l(m_);
    if (woken_) co_return true;
  }
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      [this, deadline](auto handler) {
        std::lock_guard l(m_);
        timer_.expires_at(deadline.value_or(TimePoint::max()));
        timer_.async_wait(std::move(handler));
        // A wake between the check above and here has found no wait to cancel.
        if (woken_) timer_.cancel();
      },
      token);
  std::lock_guard l(m_);
  if (woken_) co_return true;
  // Both a cancelled task and a cancelled timer report operation_aborted; without a wake it is
  // the task's cancellation.
  if (ec) throw boost::system::system_error(asio::error::operation_aborted);
  co_return false;
}

}  // namespace detail

// ---- Event

void Event::set() {
  std::lock_guard l(m_);
  if (set_) return;
  set_ = true;
  for (auto& w : waiters_) w->wake();
  waiters_.clear();
  cv_.notify_all();
}

bool Event::is_set() const {
  std::lock_guard l(m_);
  return set_;
}

Awaitable<bool> Event::wait_impl(std::optional<TimePoint> deadline) {
  std::shared_ptr<detail::Waiter> w;
  {
    std::lock_guard l(m_);
    if (set_) co_return true;
    w = std::make_shared<detail::Waiter>(co_await asio::this_coro::executor);
    waiters_.push_back(w);
  }
  auto forget = [&] {
    std::lock_guard l(m_);
    std::erase(waiters_, w);
  };
  try {
    bool woke = co_await w->wait(deadline);
    if (!woke) forget();
    co_return woke || is_set();
  } catch (...) {
    forget();
    throw;
  }
}

Awaitable<void> Event::wait() { co_await wait_impl(std::nullopt); }
Awaitable<bool> Event::wait_until(TimePoint deadline) { return wait_impl(deadline); }

bool Event::wait_blocking_for(Duration d) const {
  std::unique_lock l(m_);
  return cv_.wait_for(l, d, [&] { return set_; });
}

void Event::wait_blocking() const {
  std::unique_lock l(m_);
  cv_.wait(l, [&] { return set_; });
}

// ---- Task

struct Task::State {
  explicit State(const Executor& ex) : strand(asio::make_strand(ex)) {}
  asio::strand<Executor> strand;
  // Touched only on the strand; released there once the task has ended, so that the handler
  // co_spawn installed in it is never destroyed while the task's frame is still unwinding.
  std::shared_ptr<asio::cancellation_signal> signal = std::make_shared<asio::cancellation_signal>();
  Event done;
};

bool is_abort(const std::exception& e) {
  const auto* sys = dynamic_cast<const boost::system::system_error*>(&e);
  return sys && sys->code() == asio::error::operation_aborted;
}

Task spawn(const Executor& ex, Awaitable<void> body) {
  Task t;
  t.s_ = std::make_shared<Task::State>(ex);
  auto s = t.s_;
  asio::co_spawn(s->strand, std::move(body),
                 asio::bind_cancellation_slot(s->signal->slot(), [s](std::exception_ptr e) {
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       if (!is_abort(ex)) spdlog::error("[Runtime] task ended with error: {}", ex.what());
                     } catch (...) {
                       spdlog::error("[Runtime] task ended with an unknown error");
                     }
                   }
                   asio::post(s->strand, [s] { s->signal.reset(); });
                   s->done.set();
                 }));
  return t;
}

void Task::abort() const {
  if (!s_) return;
  auto s = s_;
  // The cancellation signal is not thread-safe: emit it on the task's own strand.
  asio::post(s->strand, [s] {
    if (s->signal) s->signal->emit(asio::cancellation_type::terminal);
  });
}

bool Task::finished() const { return !s_ || s_->done.is_set(); }

Awaitable<void> Task::join() const {
  if (s_) co_await s_->done.wait();
}

Awaitable<bool> Task::wait_for(Duration d) const {
  if (!s_) co_return true;
  co_return co_await s_->done.wait_for(d);
}

bool Task::join_blocking_for(Duration d) const { return !s_ || s_->done.wait_blocking_for(d); }
void Task::join_blocking() const {
  if (s_) s_->done.wait_blocking();
}

// ---- TaskSet

Task TaskSet::spawn(const Executor& ex, Awaitable<void> body) {
  Task t = runtime::spawn(ex, std::move(body));
  add(t);
  return t;
}

void TaskSet::add(Task t) {
  std::lock_guard l(m_);
  std::erase_if(tasks_, [](const Task& x) { return x.finished(); });
  tasks_.push_back(std::move(t));
}

std::vector<Task> TaskSet::snapshot() const {
  std::lock_guard l(m_);
  return tasks_;
}

void TaskSet::abort_all() {
  for (auto& t : snapshot()) t.abort();
}

Awaitable<bool> TaskSet::wait_all_for(Duration d) {
  auto deadline = Clock::now() + d;
  for (auto& t : snapshot()) {
    auto left = deadline - Clock::now();
    if (left <= Duration::zero()) left = Duration::zero();
    if (!co_await t.wait_for(left)) co_return false;
  }
  co_return true;
}

bool TaskSet::join_all_blocking_for(Duration d) {
  auto deadline = Clock::now() + d;
  for (auto& t : snapshot()) {
    auto left = deadline - Clock::now();
    if (left < Duration::zero()) left = Duration::zero();
    if (!t.join_blocking_for(left)) return false;
  }
  return true;
}

std::size_t TaskSet::size() const {
  std::lock_guard l(m_);
  return tasks_.size();
}

std::size_t TaskSet::running() const {
  auto all = snapshot();
  return std::count_if(all.begin(), all.end(), [](const Task& t) { return !t.finished(); });
}

// ---- Interval

Interval::Interval(const Executor& ex, Duration period, bool first_tick_immediate)
    : timer_(ex), period_(period), next_(Clock::now() + (first_tick_immediate ? Duration::zero() : period)) {}

Awaitable<void> Interval::tick() {
  timer_.expires_at(next_);
  co_await timer_.async_wait(asio::use_awaitable);
  next_ = next_tick_after(next_, Clock::now(), period_);
}

TimePoint next_tick_after(TimePoint scheduled, TimePoint now, Duration period) {
  auto next = scheduled + period;
  if (next <= now) next += ((now - next) / period + 1) * period;
  return next;
}

Awaitable<void> sleep_for(Duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

void name_this_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

// ---- Runtime

Runtime::Runtime(unsigned workers, unsigned blocking_threads, const char* name)
    : work_(asio::make_work_guard(io_)), blocking_threads_(std::max(1u, blocking_threads)), blocking_(blocking_threads_) {
  if (workers == 0) workers = kDefaultWorkers;
  threads_.reserve(workers);
  try {
    for (unsigned i = 0; i < workers; ++i)
      threads_.emplace_back([this, name] {
        name_this_thread(name);
        // One handler at a time, so that a worker takes an upkeep request between handlers.
        while (io_.run_one() > 0) take_upkeep();
      });
  } catch (...) {
    // A thread the system refuses: the ones already running are joined, never left joinable.
    stop();
    throw;
  }
}

Runtime::~Runtime() { stop(); }

unsigned blocking_threads_of(BlockingKind kind) {
  switch (kind) {
    case BlockingKind::Calendar: return 2;
    case BlockingKind::Network: return 4;
    case BlockingKind::Files: return 2;
    // A recording's session and the last recording's final results.
    case BlockingKind::Speech: return 2;
    case BlockingKind::General: break;
  }
  return 0;
}

asio::thread_pool& Runtime::pool_of(BlockingKind kind) {
  if (kind == BlockingKind::General) return blocking_;
  std::lock_guard l(kinds_m_);
  // After stop a job goes to the stopped general pool, which never runs it.
  if (stopped_) return blocking_;
  auto& pool = kinds_[static_cast<std::size_t>(kind)];
  if (!pool) pool = std::make_unique<asio::thread_pool>(blocking_threads_of(kind));
  return *pool;
}

namespace {
// The last upkeep round the calling worker ran (a worker serves one runtime).
thread_local std::uint64_t t_upkeep_seen = 0;
}  // namespace

void Runtime::on_each_worker_soon(std::function<void()> fn) {
  std::uint64_t round = 0;
  {
    std::lock_guard l(upkeep_m_);
    upkeep_ = std::make_shared<const std::function<void()>>(std::move(fn));
    upkeep_taken_.store(0, std::memory_order_relaxed);
    round = upkeep_round_.fetch_add(1, std::memory_order_release) + 1;
  }
  // A post wakes one idle worker. A worker woken for a queue another has emptied sleeps on, so a
  // nudge that finds workers still to take the request posts another, a few times at most; a
  // worker none reached takes it after its next handler.
  for (std::size_t i = 0; i < threads_.size(); ++i) nudge(round, 8);
}

void Runtime::nudge(std::uint64_t round, int left) {
  asio::post(io_, [this, round, left] {
    take_upkeep();
    if (left > 0 && upkeep_round_.load(std::memory_order_acquire) == round &&
        upkeep_taken_.load(std::memory_order_acquire) < threads_.size())
      nudge(round, left - 1);
  });
}

void Runtime::take_upkeep() {
  const auto round = upkeep_round_.load(std::memory_order_acquire);
  if (round == t_upkeep_seen) return;
  t_upkeep_seen = round;
  std::shared_ptr<const std::function<void()>> fn;
  {
    std::lock_guard l(upkeep_m_);
    fn = upkeep_;
  }
  if (!fn) return;
  try {
    (*fn)();
  } catch (const std::exception& e) {
    spdlog::warn("[RUNTIME] A worker's upkeep failed: {}", e.what());
  }
  upkeep_taken_.fetch_add(1, std::memory_order_release);
}

void Runtime::on_each_blocking_thread_soon(BlockingKind kind, std::function<void()> fn) {
  asio::thread_pool* pool = nullptr;
  unsigned threads = 0;
  {
    std::lock_guard l(kinds_m_);
    if (stopped_) return;
    if (kind == BlockingKind::General) {
      pool = &blocking_;
      threads = blocking_threads_;
    } else if (auto& p = kinds_[static_cast<std::size_t>(kind)]) {
      pool = p.get();
      threads = blocking_threads_of(kind);
    }
  }
  // A pool that never started has no thread to tend.
  if (pool) on_each_pool_thread_soon(*pool, threads, std::move(fn));
}

bool Runtime::on_worker_thread() const {
  auto me = std::this_thread::get_id();
  return std::any_of(threads_.begin(), threads_.end(), [me](const std::thread& t) { return t.get_id() == me; });
}

void Runtime::stop() {
  if (stopped_.exchange(true)) return;
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
  blocking_.stop();
  blocking_.join();
  std::vector<std::unique_ptr<asio::thread_pool>> pools;
  {
    std::lock_guard l(kinds_m_);
    for (auto& pool : kinds_)
      if (pool) pools.push_back(std::move(pool));
  }
  for (auto& pool : pools) {
    pool->stop();
    pool->join();
  }
}

// ---- Upkeep of a thread pool's threads

namespace {
// One request of on_each_pool_thread_soon: how many threads took it.
struct PoolUpkeep {
  std::uint64_t round = 0;
  std::function<void()> fn;
  unsigned threads = 0;
  std::mutex m;
  std::condition_variable all_took;
  unsigned took = 0;
  Clock::time_point until;  // a thread late for it still gets it until then
};
std::atomic<std::uint64_t> g_pool_upkeep_rounds{0};
// The last request the calling pool thread took.
thread_local std::uint64_t t_pool_upkeep_seen = 0;

void take_pool_upkeep(asio::thread_pool::executor_type ex, const std::shared_ptr<PoolUpkeep>& req) {
  if (t_pool_upkeep_seen == req->round) {
    // This thread took the request already, and a thread that was busy or not yet running missed
    // its own: the request goes back to the pool for it, until `until`. This thread stays busy a
    // moment, so that another one takes it.
    {
      std::lock_guard l(req->m);
      if (req->took == req->threads || Clock::now() > req->until) return;
    }
    asio::post(ex, [ex, req] { take_pool_upkeep(ex, req); });
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return;
  }
  t_pool_upkeep_seen = req->round;
  try {
    req->fn();
  } catch (const std::exception& e) {
    spdlog::warn("[RUNTIME] A pool thread's upkeep failed: {}", e.what());
  }
  // Holding this thread a moment leaves the other requests to the pool's other threads.
  std::unique_lock l(req->m);
  if (++req->took == req->threads) {
    req->all_took.notify_all();
    return;
  }
  req->all_took.wait_for(l, kPoolUpkeepWait, [&] { return req->took == req->threads; });
}
}  // namespace

void on_each_pool_thread_soon(asio::thread_pool& pool, unsigned threads, std::function<void()> fn) {
  if (threads == 0) return;
  auto req = std::make_shared<PoolUpkeep>();
  req->round = g_pool_upkeep_rounds.fetch_add(1, std::memory_order_relaxed) + 1;
  req->fn = std::move(fn);
  req->threads = threads;
  req->until = Clock::now() + kPoolUpkeepLate;
  const auto ex = pool.get_executor();
  for (unsigned i = 0; i < threads; ++i) asio::post(ex, [ex, req] { take_pool_upkeep(ex, req); });
}

// ---- SerialThread

SerialThread::SerialThread() {
  thread_ = std::thread([this] {
    std::unique_lock l(m_);
    for (;;) {
      cv_.wait(l, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty() && stop_) return;
      auto batch = std::move(queue_);
      queue_.clear();
      l.unlock();
      for (auto& f : batch) f();
      l.lock();
    }
  });
}

SerialThread::~SerialThread() {
  {
    std::lock_guard l(m_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void SerialThread::post(std::function<void()> fn) {
  {
    std::lock_guard l(m_);
    queue_.push_back(std::move(fn));
  }
  cv_.notify_all();
}

void SerialThread::run_and_wait(const std::function<void()>& fn) {
  if (on_this_thread()) {
    fn();
    return;
  }
  std::promise<void> done;
  post([&] {
    try {
      fn();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  done.get_future().get();
}

// ---- AsyncMutex

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard l(m_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

bool AsyncMutex::is_locked() const {
  std::lock_guard l(m_);
  return locked_;
}

bool AsyncMutex::leave_queue(const std::shared_ptr<detail::Waiter>& w) {
  std::lock_guard l(m_);
  auto it = std::find(queue_.begin(), queue_.end(), w);
  if (it == queue_.end()) return false;  // already handed the mutex
  queue_.erase(it);
  return true;
}

Awaitable<std::optional<AsyncMutex::Guard>> AsyncMutex::lock_impl(std::optional<TimePoint> deadline) {
  std::shared_ptr<detail::Waiter> w;
  {
    std::lock_guard l(m_);
    if (!locked_) {
      locked_ = true;
      co_return Guard(this);
    }
    w = std::make_shared<detail::Waiter>(co_await asio::this_coro::executor);
    queue_.push_back(w);
  }
  bool woke;
  try {
    woke = co_await w->wait(deadline);
  } catch (...) {
    // Aborted while waiting: leave the queue, or pass on the mutex if it was just handed to us.
    if (!leave_queue(w)) unlock();
    throw;
  }
  if (!woke && leave_queue(w)) co_return std::nullopt;
  co_return Guard(this);
}

Awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  auto g = co_await lock_impl(std::nullopt);
  co_return std::move(*g);
}

Awaitable<std::optional<AsyncMutex::Guard>> AsyncMutex::lock_for(Duration d) {
  return lock_impl(Clock::now() + d);
}

AsyncMutex::Guard AsyncMutex::lock_blocking() {
  std::unique_lock l(m_);
  ++blocking_waiters_;
  cv_.wait(l, [&] { return !locked_ && queue_.empty(); });
  --blocking_waiters_;
  locked_ = true;
  return Guard(this);
}

void AsyncMutex::unlock() {
  std::lock_guard l(m_);
  if (!queue_.empty()) {
    auto next = queue_.front();
    queue_.pop_front();
    next->wake();  // hand-off: the mutex stays locked for the woken waiter
    return;
  }
  locked_ = false;
  if (blocking_waiters_) cv_.notify_all();
}

}  // namespace runtime
