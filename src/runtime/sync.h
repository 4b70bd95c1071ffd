// Synchronisation primitives shared by commands, tasks and threads: an asynchronous mutex with
// timed and cancellable lock, read-write cells, one-shot and watch signals.
#pragma once

#include "runtime/runtime.h"

#include <deque>
#include <shared_mutex>
#include <utility>
#include <variant>

namespace runtime {

// Asynchronous mutex with one permit and FIFO hand-off. A task waiting in `lock` yields; when the
// task is aborted or a timed wait runs out, the waiter leaves the queue and the mutex stays usable.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    bool owns() const { return m_ != nullptr; }
    void release() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }

   private:
    AsyncMutex* m_ = nullptr;
  };

  Awaitable<Guard> lock();
  // Empty when the mutex was not granted within `d`.
  Awaitable<std::optional<Guard>> lock_for(Duration d);
  std::optional<Guard> try_lock();
  // For plain threads (and tests): blocks the calling thread; never call it on a runtime thread.
  Guard lock_blocking();
  bool is_locked() const;

 private:
  Awaitable<std::optional<Guard>> lock_impl(std::optional<TimePoint> deadline);
  bool leave_queue(const std::shared_ptr<detail::Waiter>& w);
  void unlock();

  mutable std::mutex m_;
  bool locked_ = false;
  std::deque<std::shared_ptr<detail::Waiter>> queue_;
  std::condition_variable cv_;
  std::size_t blocking_waiters_ = 0;
};

// A value behind an asynchronous mutex. The guard gives access to the value while it is held.
template <class T>
class Mutex {
 public:
  template <class... A>
  explicit Mutex(A&&... a) : value_(std::forward<A>(a)...) {}

  class Guard {
   public:
    Guard(AsyncMutex::Guard g, T* v) : g_(std::move(g)), v_(v) {}
    T* operator->() const { return v_; }
    T& operator*() const { return *v_; }
    void release() { g_.release(); }

   private:
    AsyncMutex::Guard g_;
    T* v_;
  };

  Awaitable<Guard> lock() { co_return Guard(co_await m_.lock(), &value_); }
  Awaitable<std::optional<Guard>> lock_for(Duration d) {
    auto g = co_await m_.lock_for(d);
    if (!g) co_return std::nullopt;
    co_return Guard(std::move(*g), &value_);
  }
  std::optional<Guard> try_lock() {
    auto g = m_.try_lock();
    if (!g) return std::nullopt;
    return Guard(std::move(*g), &value_);
  }
  // For plain threads: blocks the calling thread (never a runtime thread). Commands and tasks use
  // `lock`/`lock_for`; the tests use this to look at the state from their own thread.
  Guard lock_blocking() { return Guard(m_.lock_blocking(), &value_); }
  bool is_locked() const { return m_.is_locked(); }
  // Access without the lock: only for set-up before the value is shared, and for tests that
  // read or prepare the state while nothing else runs. The program itself always locks.
  T& unsafe_get() { return value_; }

 private:
  AsyncMutex m_;
  T value_;
};

// A value behind a read-write lock, held only for one read or one write at a time. Shared through
// `Shared<T>` so that holders of a clone read and write it without the state's mutex.
template <class T>
class Cell {
 public:
  explicit Cell(T v = T{}) : v_(std::move(v)) {}
  T get() const {
    std::shared_lock l(m_);
    return v_;
  }
  void set(T v) {
    std::unique_lock l(m_);
    v_ = std::move(v);
  }
  // Replaces the value and returns the old one.
  T exchange(T v) {
    std::unique_lock l(m_);
    return std::exchange(v_, std::move(v));
  }
  template <class F>
  auto update(F&& f) {
    std::unique_lock l(m_);
    return f(v_);
  }

 private:
  mutable std::shared_mutex m_;
  T v_;
};

template <class T>
using Shared = std::shared_ptr<Cell<T>>;

template <class T>
Shared<T> make_shared_cell(T v = T{}) {
  return std::make_shared<Cell<T>>(std::move(v));
}

// One-shot signal: a sender delivers at most one value; a receiver learns when the sender was
// dropped without sending.
template <class T>
struct OneShotState {
  std::mutex m;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  Event done;
};

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<OneShotState<T>> s) : s_(std::move(s)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneShotSender() { drop(); }
  // False when the receiver is gone; the value is then discarded.
  bool send(T v) {
    if (!s_) return false;
    auto s = std::exchange(s_, nullptr);
    bool delivered;
    {
      std::lock_guard l(s->m);
      delivered = s->receiver_alive;
      s->value = std::move(v);
      s->sender_alive = false;
    }
    s->done.set();
    return delivered;
  }
  bool valid() const { return static_cast<bool>(s_); }

 private:
  void drop() {
    if (!s_) return;
    auto s = std::exchange(s_, nullptr);
    {
      std::lock_guard l(s->m);
      s->sender_alive = false;
    }
    s->done.set();
  }
  std::shared_ptr<OneShotState<T>> s_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(std::shared_ptr<OneShotState<T>> s) : s_(std::move(s)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&&) noexcept = default;
  ~OneShotReceiver() {
    if (s_) {
      std::lock_guard l(s_->m);
      s_->receiver_alive = false;
    }
  }
  // The value, or empty when the sender was dropped without sending.
  Awaitable<std::optional<T>> wait() {
    co_await s_->done.wait();
    co_return take();
  }
  bool ended() const { return s_->done.is_set(); }

 private:
  std::optional<T> take() {
    std::lock_guard l(s_->m);
    return std::exchange(s_->value, std::nullopt);
  }
  std::shared_ptr<OneShotState<T>> s_;
};

template <class T = std::monostate>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto s = std::make_shared<OneShotState<T>>();
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

// Watch signal: one sender publishes the latest value; every receiver sees the newest one and can
// wait for a change. Receivers learn when the sender was dropped.
template <class T>
struct WatchState {
  std::mutex m;
  std::condition_variable cv;
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  std::vector<std::shared_ptr<detail::Waiter>> waiters;

  void notify_all_locked() {
    for (auto& w : waiters) w->wake();
    waiters.clear();
    cv.notify_all();
  }
};

template <class T>
class WatchReceiver;

template <class T>
class WatchSender {
 public:
  WatchSender() = default;
  explicit WatchSender(std::shared_ptr<WatchState<T>> s) : s_(std::move(s)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~WatchSender() { drop(); }
  void send(T v) {
    std::lock_guard l(s_->m);
    s_->value = std::move(v);
    ++s_->version;
    s_->notify_all_locked();
  }
  T borrow() const {
    std::lock_guard l(s_->m);
    return s_->value;
  }
  WatchReceiver<T> subscribe() const;

 private:
  void drop() {
    if (!s_) return;
    std::lock_guard l(s_->m);
    s_->sender_alive = false;
    s_->notify_all_locked();
  }
  std::shared_ptr<WatchState<T>> s_;
};

template <class T>
class WatchReceiver {
 public:
  WatchReceiver() = default;
  WatchReceiver(std::shared_ptr<WatchState<T>> s, std::uint64_t seen) : s_(std::move(s)), seen_(seen) {}
  // The newest value; marks it seen.
  T borrow_and_update() {
    std::lock_guard l(s_->m);
    seen_ = s_->version;
    return s_->value;
  }
  T borrow() const {
    std::lock_guard l(s_->m);
    return s_->value;
  }
  bool has_changed() const {
    std::lock_guard l(s_->m);
    return s_->version != seen_;
  }
  // Waits for a value newer than the last one seen. False when the sender is gone.
  Awaitable<bool> changed() {
    for (;;) {
      std::shared_ptr<detail::Waiter> w;
      {
        std::lock_guard l(s_->m);
        if (s_->version != seen_) {
          seen_ = s_->version;
          co_return true;
        }
        if (!s_->sender_alive) co_return false;
        w = std::make_shared<detail::Waiter>(co_await asio::this_coro::executor);
        s_->waiters.push_back(w);
      }
      co_await w->wait(std::nullopt);
    }
  }
  // For `wait_any_until`: parks `w` to be woken by the next change. True when a value not yet
  // seen is there (nothing is parked); a watch whose sender is gone parks nothing.
  bool arm(const std::shared_ptr<detail::Waiter>& w) {
    std::lock_guard l(s_->m);
    if (s_->version != seen_) return true;
    if (s_->sender_alive) s_->waiters.push_back(w);
    return false;
  }
  void disarm(const std::shared_ptr<detail::Waiter>& w) {
    std::lock_guard l(s_->m);
    std::erase(s_->waiters, w);
  }
  // Blocking form for plain threads: true on a change, false on timeout or a dropped sender.
  bool wait_changed_for(Duration d) {
    std::unique_lock l(s_->m);
    s_->cv.wait_for(l, d, [&] { return s_->version != seen_ || !s_->sender_alive; });
    if (s_->version != seen_) {
      seen_ = s_->version;
      return true;
    }
    return false;
  }

 private:
  std::shared_ptr<WatchState<T>> s_;
  std::uint64_t seen_ = 0;
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  std::lock_guard l(s_->m);
  return WatchReceiver<T>(s_, s_->version);
}

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto s = std::make_shared<WatchState<T>>();
  s->value = std::move(initial);
  return {WatchSender<T>(s), WatchReceiver<T>(s, 0)};
}

}  // namespace runtime
