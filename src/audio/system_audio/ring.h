// Single-producer single-consumer rings: the block ring between the tap producer and the
// system-audio consumer, and the sample rings behind a tap's IO callback. Neither end locks.
#pragma once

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
  // Pushes as many as fit, oldest first; returns how many went in.
  std::size_t push_some(const T* v, std::size_t n) {
    std::size_t i = 0;
    while (i < n && push(v[i])) ++i;
    return i;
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

inline constexpr std::size_t kBlockSamples = 512;
inline constexpr std::size_t kBlockRingCapacity = 360;

// 512 mono float samples with the source rate they were captured at.
struct AudioBlock {
  std::array<float, kBlockSamples> samples{};
  std::uint32_t sample_rate = 0;
};

// The producer end of a block ring.
class BlockWriter {
 public:
  explicit BlockWriter(std::shared_ptr<SpscRing<AudioBlock>> r) : r_(std::move(r)) {}
  bool push(const AudioBlock& b) { return r_->push(b); }

 private:
  std::shared_ptr<SpscRing<AudioBlock>> r_;
};

// The consumer end of a block ring.
class RingReader {
 public:
  explicit RingReader(std::shared_ptr<SpscRing<AudioBlock>> r) : r_(std::move(r)) {}
  std::optional<AudioBlock> pop() { return r_->pop(); }

 private:
  std::shared_ptr<SpscRing<AudioBlock>> r_;
};

inline std::pair<BlockWriter, RingReader> new_ring(std::size_t capacity) {
  auto r = std::make_shared<SpscRing<AudioBlock>>(capacity);
  return {BlockWriter(r), RingReader(r)};
}

}  // namespace audio::system_audio
