// Bounded multi-producer, single-consumer channel. `try_send` never blocks: it refuses when the
// channel is full or the receiver is gone; `send_blocking` (plain threads) and `send_until`
// (coroutines) wait for room instead. The channel closes when the last sender is dropped; the
// receiver still gets every queued item before it sees the close.
#pragma once

// Loops wait rather than sleep wherever there is something to wait on. A channel has
// `recv_until`/`recv_for`, and `runtime::wait_any_until(deadline, rx...)` wakes on the first of
// several channels or the deadline; watch receivers can be waited on beside channels. A sender can
// wait for room: `send_blocking` on a plain thread (the microphone resampler on a full mixer
// channel), `send_blocking_until` on a plain thread within a bound (system audio's last chunks at
// the stop), `send_until` in a task. A receiver that works in batches sets `wake_at(weight)`: its
// waits end only once that much is queued or the channel closes (the streaming client wakes once
// per 0.5 s frame of either source, the save task once per half second of audio).

#include "runtime/runtime.h"

#include <deque>
#include <vector>

namespace runtime {

enum class SendResult { Sent, Full, Closed };
enum class RecvStatus { Item, Empty, Closed };

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}
  std::mutex m;
  std::condition_variable cv;
  std::deque<T> items;
  std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_alive = true;
  // A parked receiver is woken once the queued items weigh `wake_at` (each weighs 1 without a
  // `weight`), or at the close.
  std::size_t wake_at = 1;
  std::size_t (*weight)(const T&) = nullptr;
  std::size_t queued = 0;
  std::shared_ptr<detail::Waiter> waiter;
  // Senders waiting for room: plain threads on `space_cv`, coroutines parked in `send_waiters`.
  std::condition_variable space_cv;
  std::size_t blocked_senders = 0;
  std::vector<std::shared_ptr<detail::Waiter>> send_waiters;

  void wake_locked() {
    wake_task_locked();
    cv.notify_all();
  }
  // Wakes a parked task. A plain thread waiting on `cv` is notified by the sender once it has let
  // go of the lock (see `push_locked`): woken under the lock, the thread would only sleep again on it.
  void wake_task_locked() {
    if (waiter) std::exchange(waiter, nullptr)->wake();
  }
  std::size_t weight_of(const T& v) const { return weight ? weight(v) : 1; }
  // Queues `v` without waking the receiver.
  void enqueue_locked(T v) {
    queued += weight_of(v);
    items.push_back(std::move(v));
  }
  // Queues `v`; true when the receiver is due a wake, which the caller completes with `cv.notify_all()`
  // after unlocking.
  [[nodiscard]] bool push_locked(T v) {
    enqueue_locked(std::move(v));
    if (queued < wake_at) return false;
    wake_task_locked();
    return true;
  }
  bool batch_ready_locked() const { return queued >= wake_at || (!items.empty() && senders == 0); }
  // Called when room appears or the receiver goes.
  void wake_senders_locked() {
    for (auto& w : send_waiters) w->wake();
    send_waiters.clear();
    if (blocked_senders > 0) space_cv.notify_all();
  }
};

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<ChannelState<T>> s) : s_(std::move(s)) {}
  Sender(const Sender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard l(s_->m);
      ++s_->senders;
    }
  }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    reset();
    s_ = std::move(o.s_);
    return *this;
  }
  ~Sender() { reset(); }

  SendResult try_send(T v) {
    if (!s_) return SendResult::Closed;
    {
      std::lock_guard l(s_->m);
      if (!s_->receiver_alive) return SendResult::Closed;
      if (s_->items.size() >= s_->capacity) return SendResult::Full;
      if (!s_->push_locked(std::move(v))) return SendResult::Sent;
    }
    s_->cv.notify_all();
    return SendResult::Sent;
  }
  // Sends as many of [first, last) as there is room for, in order, under one lock and with at
  // most one wake of the receiver; returns how many went (none once the receiver is gone).
  template <class It>
  std::size_t try_send_all(It first, It last) {
    if (!s_) return 0;
    std::size_t n = 0;
    {
      std::lock_guard l(s_->m);
      if (!s_->receiver_alive) return 0;
      for (; first != last && s_->items.size() < s_->capacity; ++first, ++n) s_->enqueue_locked(std::move(*first));
      if (n == 0 || s_->queued < s_->wake_at) return n;
      s_->wake_task_locked();
    }
    s_->cv.notify_all();
    return n;
  }
  // Waits for room (as long as it takes) and sends; Closed once the receiver is gone.
  SendResult send_blocking(T v) {
    if (!s_) return SendResult::Closed;
    std::unique_lock l(s_->m);
    ++s_->blocked_senders;
    s_->space_cv.wait(l, [&] { return !s_->receiver_alive || s_->items.size() < s_->capacity; });
    --s_->blocked_senders;
    if (!s_->receiver_alive) return SendResult::Closed;
    if (s_->push_locked(std::move(v))) {
      l.unlock();
      s_->cv.notify_all();
    }
    return SendResult::Sent;
  }
  // Waits for room until `deadline` and sends (moving from `v` only then); Full when the deadline
  // passes first, Closed once the receiver is gone.
  SendResult send_blocking_until(T& v, TimePoint deadline) {
    if (!s_) return SendResult::Closed;
    std::unique_lock l(s_->m);
    ++s_->blocked_senders;
    s_->space_cv.wait_until(l, deadline, [&] { return !s_->receiver_alive || s_->items.size() < s_->capacity; });
    --s_->blocked_senders;
    if (!s_->receiver_alive) return SendResult::Closed;
    if (s_->items.size() >= s_->capacity) return SendResult::Full;
    if (s_->push_locked(std::move(v))) {
      l.unlock();
      s_->cv.notify_all();
    }
    return SendResult::Sent;
  }

  // Sends `v` once there is room (moving from it only then); Full when `deadline` passes first,
  // Closed once the receiver is gone.
  Awaitable<SendResult> send_until(T& v, TimePoint deadline) {
    if (!s_) co_return SendResult::Closed;
    for (;;) {
      std::shared_ptr<detail::Waiter> w;
      bool wake = false;
      {
        std::lock_guard l(s_->m);
        if (!s_->receiver_alive) co_return SendResult::Closed;
        if (s_->items.size() < s_->capacity) {
          wake = s_->push_locked(std::move(v));
        } else {
          if (Clock::now() >= deadline) co_return SendResult::Full;
          w = std::make_shared<detail::Waiter>(co_await asio::this_coro::executor);
          s_->send_waiters.push_back(w);
        }
      }
      if (!w) {
        if (wake) s_->cv.notify_all();
        co_return SendResult::Sent;
      }
      try {
        co_await w->wait(deadline);
      } catch (...) {
        forget(w);
        throw;
      }
      forget(w);
    }
  }

  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard l(s_->m);
    return !s_->receiver_alive;
  }
  bool valid() const { return static_cast<bool>(s_); }
  // Drops this sender's end; the last one to go closes the channel.
  void reset() {
    if (!s_) return;
    auto s = std::exchange(s_, nullptr);
    std::lock_guard l(s->m);
    if (--s->senders == 0) s->wake_locked();
  }

 private:
  void forget(const std::shared_ptr<detail::Waiter>& w) {
    std::lock_guard l(s_->m);
    std::erase(s_->send_waiters, w);
  }
  std::shared_ptr<ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Receiver() { reset(); }

  // The next item; empty once the channel is closed and drained.
  Awaitable<std::optional<T>> recv() {
    T item;
    if (co_await next(item, std::nullopt) == RecvStatus::Item) co_return std::optional<T>(std::move(item));
    co_return std::nullopt;
  }

  // The next item into `out` (Item); Empty when `deadline` passes first; Closed once the channel
  // is closed and drained. Queued items are taken even after the deadline.
  Awaitable<RecvStatus> recv_until(T& out, TimePoint deadline) { return next(out, deadline); }
  Awaitable<RecvStatus> recv_for(T& out, Duration d) { return next(out, Clock::now() + d); }

  RecvStatus try_recv(T& out) {
    std::lock_guard l(s_->m);
    if (!s_->items.empty()) {
      out = pop_locked();
      return RecvStatus::Item;
    }
    return s_->senders == 0 ? RecvStatus::Closed : RecvStatus::Empty;
  }

  // Blocking form for plain threads.
  RecvStatus recv_blocking_for(T& out, Duration d) {
    std::unique_lock l(s_->m);
    s_->cv.wait_for(l, d, [&] { return s_->batch_ready_locked() || s_->senders == 0; });
    if (!s_->items.empty()) {
      out = pop_locked();
      return RecvStatus::Item;
    }
    return s_->senders == 0 ? RecvStatus::Closed : RecvStatus::Empty;
  }

  // Lets a waiting receiver sleep until the queued items weigh `n` (each weighs `weight(item)`, or
  // 1) or the channel closes, for a reader that handles items in batches: it takes whatever is
  // queued when it looks, but a wait ends only then. The capacity must leave room beyond `n`.
  void wake_at(std::size_t n, std::size_t (*weight)(const T&) = nullptr) {
    std::lock_guard l(s_->m);
    s_->wake_at = std::max<std::size_t>(n, 1);
    s_->weight = weight;
    s_->queued = 0;
    for (const auto& v : s_->items) s_->queued += s_->weight_of(v);
  }

  // True once every sender is gone, even while items are still queued.
  bool is_closed() const {
    std::lock_guard l(s_->m);
    return s_->senders == 0;
  }
  std::size_t size() const {
    std::lock_guard l(s_->m);
    return s_->items.size();
  }
  bool valid() const { return static_cast<bool>(s_); }
  void reset() {
    if (!s_) return;
    auto s = std::exchange(s_, nullptr);
    std::lock_guard l(s->m);
    s->receiver_alive = false;
    s->items.clear();
    s->queued = 0;
    s->wake_senders_locked();
  }

  // For `wait_any_until`: parks `w` to be woken by the next item (the `wake_at`-th) or the close.
  // True when that many items, or any after the close, are already queued (nothing is parked); a
  // channel already closed and drained parks nothing.
  bool arm(const std::shared_ptr<detail::Waiter>& w) {
    std::lock_guard l(s_->m);
    if (s_->batch_ready_locked()) return true;
    if (s_->senders > 0) s_->waiter = w;
    return false;
  }
  void disarm(const std::shared_ptr<detail::Waiter>& w) {
    std::lock_guard l(s_->m);
    if (s_->waiter == w) s_->waiter.reset();
  }

 private:
  Awaitable<RecvStatus> next(T& out, std::optional<TimePoint> deadline) {
    for (;;) {
      std::shared_ptr<detail::Waiter> w;
      {
        std::lock_guard l(s_->m);
        if (!s_->items.empty()) {
          out = pop_locked();
          co_return RecvStatus::Item;
        }
        if (s_->senders == 0) co_return RecvStatus::Closed;
        if (deadline && Clock::now() >= *deadline) co_return RecvStatus::Empty;
        w = std::make_shared<detail::Waiter>(co_await asio::this_coro::executor);
        s_->waiter = w;
      }
      try {
        co_await w->wait(deadline);
      } catch (...) {
        disarm(w);
        throw;
      }
      disarm(w);
    }
  }

  T pop_locked() {
    T v = std::move(s_->items.front());
    s_->items.pop_front();
    s_->queued -= s_->weight_of(v);
    if (s_->items.size() + 1 == s_->capacity) s_->wake_senders_locked();
    return v;
  }
  std::shared_ptr<ChannelState<T>> s_;
};

// Waits until one of `rx` holds an item or sees its channel close, or until `deadline`; takes
// nothing out. A channel already closed and drained when the wait begins is not waited on, so a
// loop over channels of which some have ended does not spin. Watch receivers (runtime/sync.h)
// may be among them: they wake on a value not yet seen.
template <class... R>
Awaitable<void> wait_any_until(TimePoint deadline, R&... rx) {
  auto w = std::make_shared<detail::Waiter>(co_await asio::this_coro::executor);
  const bool ready = (rx.arm(w) || ...);
  if (!ready && Clock::now() < deadline) {
    try {
      co_await w->wait(deadline);
    } catch (...) {
      (rx.disarm(w), ...);
      throw;
    }
  }
  (rx.disarm(w), ...);
}

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto s = std::make_shared<ChannelState<T>>(capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace runtime
