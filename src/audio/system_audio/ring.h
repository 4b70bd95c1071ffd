// A sample ring between a callback and one reader (single producer, single consumer, neither end
// locks).
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace audio::system_audio {

template <class T>
class SpscRing {
 public:
  explicit SpscRing(std::size_t capacity) : buf_(capacity + 1) {}
  std::size_t capacity() const { return buf_.size() - 1; }
  bool push(const T& v) {
    const auto h = head_.load(std::memory_order_relaxed);
    const auto n = next(h);
    if (n == tail_.load(std::memory_order_acquire)) return false;
    buf_[h] = v;
    head_.store(n, std::memory_order_release);
    return true;
  }
  // Pushes as many as fit, oldest first; returns how many went in. They are copied in at most two
  // runs and published at once.
  std::size_t push_some(const T* v, std::size_t n) {
    const auto h = head_.load(std::memory_order_relaxed);
    const auto t = tail_.load(std::memory_order_acquire);
    const std::size_t size = buf_.size();
    const std::size_t k = std::min(n, (t + size - h - 1) % size);
    const std::size_t first = std::min(k, size - h);
    std::copy_n(v, first, buf_.begin() + static_cast<std::ptrdiff_t>(h));
    std::copy_n(v + first, k - first, buf_.begin());
    head_.store((h + k) % size, std::memory_order_release);
    return k;
  }
  // Appends everything queued to `out`, oldest first, in at most two runs.
  void pop_all(std::vector<T>& out) {
    const auto t = tail_.load(std::memory_order_relaxed);
    const auto h = head_.load(std::memory_order_acquire);
    if (t == h) return;
    const auto at = [this](std::size_t i) { return buf_.begin() + static_cast<std::ptrdiff_t>(i); };
    if (t < h) {
      out.insert(out.end(), at(t), at(h));
    } else {
      out.insert(out.end(), at(t), buf_.end());
      out.insert(out.end(), buf_.begin(), at(h));
    }
    tail_.store(h, std::memory_order_release);
  }
  std::optional<T> pop() {
    const auto t = tail_.load(std::memory_order_relaxed);
    if (t == head_.load(std::memory_order_acquire)) return std::nullopt;
    T v = buf_[t];
    tail_.store(next(t), std::memory_order_release);
    return v;
  }
  bool empty() const { return tail_.load(std::memory_order_acquire) == head_.load(std::memory_order_acquire); }

 private:
  std::size_t next(std::size_t i) const { return i + 1 == buf_.size() ? 0 : i + 1; }
  std::vector<T> buf_;
  alignas(64) std::atomic<std::size_t> head_{0};
  alignas(64) std::atomic<std::size_t> tail_{0};
};

}  // namespace audio::system_audio
