// The locked store of mono samples between the audio handler and the reader. When the writer gets
// ahead, the most recent `capacity` samples are kept and the oldest ones dropped.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

namespace syscap {

class FloatRing {
 public:
  // A negative capacity is taken as 0: such a ring holds nothing.
  explicit FloatRing(std::int64_t capacity);
  FloatRing(const FloatRing&) = delete;
  FloatRing& operator=(const FloatRing&) = delete;

  // Appends `count` samples from `src`, dropping the oldest held ones where there is no room.
  // A count below 1 changes nothing.
  void write(const float* src, std::int64_t count);
  // Moves up to `max` of the oldest held samples to `dst`, oldest first; returns how many.
  std::int64_t read(float* dst, std::int64_t max);
  // Drops every held sample.
  void clear();

  std::int64_t capacity() const { return cap_; }
  std::int64_t size() const;

 private:
  void copy_in(const float* src, std::int64_t count);

  const std::int64_t cap_;
  std::vector<float> buf_;
  std::int64_t r_ = 0, w_ = 0, n_ = 0;
  mutable std::mutex lock_;
};

}  // namespace syscap
