#include "syscap/core/float_ring.h"

#include <algorithm>
#include <cstring>

namespace syscap {

FloatRing::FloatRing(std::int64_t capacity)
    : cap_(std::max<std::int64_t>(capacity, 0)), buf_(static_cast<std::size_t>(cap_), 0.0f) {}

// Stores `count` (at most cap_) samples from slot w_ onward, in one or two block copies.
void FloatRing::copy_in(const float* src, std::int64_t count) {
  const std::int64_t first = std::min(count, cap_ - w_);
  std::memcpy(buf_.data() + w_, src, static_cast<std::size_t>(first) * sizeof(float));
  std::memcpy(buf_.data(), src + first, static_cast<std::size_t>(count - first) * sizeof(float));
  w_ = (w_ + count) % cap_;
}

void FloatRing::write(const float* src, std::int64_t count) {
  std::lock_guard l(lock_);
  if (count < 1 || cap_ == 0) return;
  if (count >= cap_) {
    // Only the last cap_ samples survive; each lands in the slot it would reach sample by sample.
    w_ = (w_ + (count - cap_)) % cap_;
    copy_in(src + (count - cap_), cap_);
    r_ = w_;
    n_ = cap_;
    return;
  }
  const std::int64_t overflow = n_ + count - cap_;
  if (overflow > 0) {
    r_ = (r_ + overflow) % cap_;
    n_ -= overflow;
  }
  copy_in(src, count);
  n_ += count;
}

std::int64_t FloatRing::read(float* dst, std::int64_t max) {
  std::lock_guard l(lock_);
  const std::int64_t total = std::min(n_, max);
  if (total < 1) return 0;
  const std::int64_t first = std::min(total, cap_ - r_);
  std::memcpy(dst, buf_.data() + r_, static_cast<std::size_t>(first) * sizeof(float));
  std::memcpy(dst + first, buf_.data(), static_cast<std::size_t>(total - first) * sizeof(float));
  r_ = (r_ + total) % cap_;
  n_ -= total;
  return total;
}

void FloatRing::clear() {
  std::lock_guard l(lock_);
  r_ = w_ = n_ = 0;
}

std::int64_t FloatRing::size() const {
  std::lock_guard l(lock_);
  return n_;
}

}  // namespace syscap
