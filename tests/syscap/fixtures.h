// Shared pieces of the capture tests: a log recorder and a capture object over the fake services.
#pragma once

#include "syscap/core/capture.h"
#include "syscap/fake/fake_services.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace syscap_test {

// The defaulted equality lets a test compare a whole log at once, with levels, texts and order.
struct LogLine {
  syscap::LogLevel level;
  std::string text;
  bool operator==(const LogLine&) const = default;
};

// Locks around each access to the lines, so that messages may come from other threads while a test
// looks at them.
class LogRecorder final : public syscap::LogSink {
 public:
  void log(syscap::LogLevel level, const std::string& message) override {
    std::lock_guard l(m_);
    lines_.push_back({level, message});
  }
  // Returns a copy made under the lock; a reference would let the caller read the vector while
  // another thread appends to it.
  std::vector<LogLine> lines() const {
    std::lock_guard l(m_);
    return lines_;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    // Works on the copy from lines() and must not take m_ itself: the mutex is not recursive, so
    // locking it around this call would deadlock.
    for (auto& l : lines()) out.push_back(l.text);
    return out;
  }
  void clear() {
    std::lock_guard l(m_);
    lines_.clear();
  }

 private:
  mutable std::mutex m_;
  std::vector<LogLine> lines_;
};

// The member order matters: services and log are declared before capture because its constructor
// arguments use them, and they are released after it.
struct FakeCapture {
  explicit FakeCapture(syscap::CaptureOptions options = {})
      : services(std::make_shared<syscap::fake::FakeServices>()),
        log(std::make_shared<LogRecorder>()),
        capture(std::make_unique<syscap::Syscap>(services, log, options)) {}
  // Stops the capture while all members still exist.
  ~FakeCapture() { capture->stop(); }

  // Delivers `values` as one mono float buffer to the running stream's audio output.
  bool feed(const std::vector<float>& values) {
    syscap::SampleBufferView v;
    v.num_samples = static_cast<std::int64_t>(values.size());
    v.description = syscap::AudioStreamDescription{syscap::kFormatIsFloat, 1};
    // Points at the caller's vector without copying, with 4 bytes for each float and all of them
    // contiguous.
    v.data = syscap::SampleData{0, values.data(), values.size() * 4, values.size() * 4};
    return services->deliver(1, v);
  }

  std::vector<float> drain() {
    // Larger than the 480000 samples the ring keeps, so one read empties it.
    std::vector<float> out(600000);
    out.resize(static_cast<std::size_t>(capture->read(out.data(), static_cast<std::int32_t>(out.size()))));
    return out;
  }

  std::shared_ptr<syscap::fake::FakeServices> services;
  std::shared_ptr<LogRecorder> log;
  std::unique_ptr<syscap::Syscap> capture;
};

}  // namespace syscap_test
