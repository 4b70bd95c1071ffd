// Bounded multi-producer, single-consumer channel. Sending never blocks: `try_send` refuses when
// the channel is full or the receiver is gone. The channel closes when the last sender is dropped;
// the receiver still gets every queued item before it sees the close.
#pragma once

#include "runtime/runtime.h"

#include <deque>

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
  std::shared_ptr<detail::Waiter> waiter;

  void wake_locked() {
    if (waiter) std::exchange(waiter, nullptr)->wake();
    cv.notify_all();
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
    std::lock_guard l(s_->m);
    if (!s_->receiver_alive) return SendResult::Closed;
    if (s_->items.size() >= s_->capacity) return SendResult::Full;
    s_->items.push_back(std::move(v));
    s_->wake_locked();
    return SendResult::Sent;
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
    s_->cv.wait_for(l, d, [&] { return !s_->items.empty() || s_->senders == 0; });
    if (!s_->items.empty()) {
      out = pop_locked();
      return RecvStatus::Item;
    }
    return s_->senders == 0 ? RecvStatus::Closed : RecvStatus::Empty;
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
  }

  // For `wait_any_until`: parks `w` to be woken by the next item or the close. True when an item
  // is already queued (nothing is parked); a channel already closed and drained parks nothing.
  bool arm(const std::shared_ptr<detail::Waiter>& w) {
    std::lock_guard l(s_->m);
    if (!s_->items.empty()) return true;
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
