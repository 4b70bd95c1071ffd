// The capture object: one stream at a time on the main display, its audio reduced to mono into a
// ring of 480000 samples from which `read` hands samples out. Start and stop are serialised with
// each other; reads may come from any thread at any time.
#pragma once

#include "syscap/core/content_wait.h"
#include "syscap/core/float_ring.h"
#include "syscap/core/log_sink.h"
#include "syscap/core/services.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

namespace syscap {

inline constexpr std::int64_t kRingCapacity = 480000;

struct CaptureOptions {
  std::chrono::duration<double> content_wait = kContentWaitLimit;
  // How long a start waits for the stream to run or fail.
  std::chrono::milliseconds ready_limit{2000};
};

class Syscap final : public StreamOutput, public StreamDelegate {
 public:
  Syscap(std::shared_ptr<CaptureServices> services, std::shared_ptr<LogSink> log, CaptureOptions options = {});
  // Releasing a running stream stops it. The library never destroys its one object.
  ~Syscap() override = default;

  // 0: started or already running; -1: failed; -2: no display.
  std::int32_t start(std::int32_t rate);
  // Always 0.
  std::int32_t stop();
  // The oldest waiting samples, up to `max`; 0 while not running or with no destination.
  std::int32_t read(float* into, std::int32_t max);

  void did_output_sample_buffer(std::int64_t type, const SampleBufferView& buffer) override;
  void did_stop_with_error(const Error& error) override;

  bool running() const { return running_.load(); }
  bool has_stream() const;
  double desired_rate() const;
  const FloatRing& ring() const { return ring_; }
  const DispatchQueue& queue() const { return queue_; }
  const DispatchQueue& video_queue() const { return video_queue_; }

 private:
  std::int32_t start_locked(std::int32_t rate);
  std::int32_t fail(const Error& error);
  void info(const std::string& message) { log_->log(LogLevel::info, message); }

  const std::shared_ptr<CaptureServices> services_;
  const std::shared_ptr<LogSink> log_;
  const CaptureOptions options_;
  mutable std::mutex control_;  // serialises start and stop; guards stream_ and desired_rate_
  std::unique_ptr<Stream> stream_;
  const DispatchQueue queue_{"sck.audio.queue"};
  const DispatchQueue video_queue_{"sck.video.queue"};
  FloatRing ring_{kRingCapacity};
  std::atomic<bool> running_{false};
  std::atomic<bool> stream_ended_{false};  // the running stream ended on its own
  double desired_rate_ = 48000.0;
};

}  // namespace syscap
