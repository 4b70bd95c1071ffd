/*
 * Runs one capture at a time: a start fetches the displays, picks one, wires up a stream with two
 * outputs and stores it only once capture has begun. The stream's callbacks then fill ring_
 * through handle_sample_buffer, and read drains it. control_ is held for the whole of a start or
 * stop, waits included. The callbacks must not take it, because stop holds it while waiting for
 * them to finish.
 */
#include "syscap/core/capture.h"

#include "syscap/core/sample_handler.h"

#include <cstdio>

namespace syscap {

namespace {

// Text beyond 255 characters is cut off, so messages of open length, such as error texts, are
// joined as std::string instead.
template <class... A>
std::string format(const char* fmt, A... args) {
  char buf[256];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

// The main display when the content lists it, else the first one; null when there is none.
const Display* choose_display(const ShareableContent& content) {
  for (const auto& d : content.displays)
    if (content.main_display && d.id == *content.main_display) return &d;
  return content.displays.empty() ? nullptr : &content.displays.front();
}

StreamConfiguration configuration_for(double rate) {
  StreamConfiguration c;
  c.captures_audio = true;
  c.sample_rate = static_cast<int>(rate);
  c.channel_count = 2;
  c.excludes_current_process_audio = false;
  // One pixel at one frame a second keeps the picture work minimal: the handler drops screen
  // buffers and only audio reaches the ring.
  c.width = 1;
  c.height = 1;
  c.min_frame_interval_value = 1;
  c.min_frame_interval_timescale = 1;
  c.queue_depth = 1;
  return c;
}

}  // namespace

Syscap::Syscap(std::shared_ptr<CaptureServices> services, std::shared_ptr<LogSink> log, CaptureOptions options)
    : services_(std::move(services)), log_(std::move(log)), options_(options) {}

bool Syscap::has_stream() const {
  std::lock_guard l(control_);
  return stream_ != nullptr;
}

double Syscap::desired_rate() const {
  std::lock_guard l(control_);
  return desired_rate_;
}

std::int32_t Syscap::start(std::int32_t rate) {
  std::lock_guard l(control_);
  return start_locked(rate);
}

std::int32_t Syscap::start_locked(std::int32_t rate) {
  // running_ stays true when a stream ends by itself, so stream_ended_ decides. With a live stream
  // the call changes nothing, even if `rate` differs.
  if (running_) {
    if (!stream_ended_) {
      info("SCK: already running");
      return 0;
    }
    // The stream ended on its own: let it go and build a new one.
    if (stream_) stream_->stop_capture();
    stream_.reset();
    running_ = false;
  }
  desired_rate_ = static_cast<double>(rate);
  info(format("SCK: starting with sample rate %d", rate));
  if (rate <= 0) return fail(Error{"SCK", -1, format("Invalid sample rate %d", rate)});
  info("SCK: getting shareable content...");
  auto fetched = await_shareable_content(services_, log_, options_.content_wait);
  if (auto* e = std::get_if<Error>(&fetched)) return fail(*e);
  const auto& content = std::get<ShareableContent>(fetched);
  info(format("SCK: found %d displays", static_cast<int>(content.displays.size())));
  const Display* display = choose_display(content);
  if (!display) {
    log_->log(LogLevel::error, "SCK: no display found!");
    return -2;
  }
  info("SCK: using display: " + std::to_string(display->id));
  const ContentFilter filter{*display};
  info("SCK: creating stream configuration...");
  const StreamConfiguration config = configuration_for(desired_rate_);
  info(format("SCK: config - capturesAudio=%d, sampleRate=%d, channelCount=%d, video=%dx%d@1fps",
              config.captures_audio ? 1 : 0, config.sample_rate, config.channel_count, config.width, config.height));
  info("SCK: creating stream...");
  auto stream = services_->create_stream(filter, config, *this);
  info("SCK: adding stream outputs (BOTH screen and audio required)...");
  if (auto e = stream->add_output(*this, OutputType::screen, video_queue_)) return fail(*e);
  if (auto e = stream->add_output(*this, OutputType::audio, queue_)) return fail(*e);
  info("SCK: starting capture...");
  // Samples of an earlier capture (perhaps at another rate) must not come before the new ones.
  ring_.clear();
  // Cleared before start_capture, not after: an end reported during start-up would otherwise be
  // lost, and the next start would take the dead stream for a running one.
  stream_ended_ = false;
  if (auto e = stream->start_capture(options_.ready_limit)) {
    stream->stop_capture();
    return fail(*e);
  }
  stream_ = std::move(stream);
  running_ = true;
  info(format("SCK: \u2705 SUCCESSFULLY started @ %.0f Hz stereo\u2192mono", desired_rate_));
  return 0;
}

std::int32_t Syscap::fail(const Error& error) {
  log_->log(LogLevel::error, "SCK: \u274C FAILED to start: " + error.text());
  return -1;
}

std::int32_t Syscap::stop() {
  std::lock_guard l(control_);
  if (!running_) return 0;
  // Waits for the stream's delivery thread, so no buffer of it is handled after this.
  if (stream_) stream_->stop_capture();
  stream_.reset();
  running_ = false;
  log_->log(LogLevel::standard, "SCK: stopped");
  return 0;
}

std::int32_t Syscap::read(float* into, std::int32_t max) {
  // Without control_, a reader is not held up by a start that is waiting. Samples left at a stop
  // stay unreachable, since the next start clears them before it sets running_.
  if (!running_) return 0;
  if (!into) return 0;
  return static_cast<std::int32_t>(ring_.read(into, static_cast<std::int64_t>(max)));
}

void Syscap::did_output_sample_buffer(std::int64_t type, const SampleBufferView& buffer) {
  handle_sample_buffer(ring_, type, buffer);
}

void Syscap::did_stop_with_error(const Error& error) {
  // Only marks the end; the next start or stop releases the stream under control_. Until then
  // running_ stays true, so read can still drain the ring.
  stream_ended_ = true;
  log_->log(LogLevel::error, "SCK: stream stopped with error: " + error.text());
}

}  // namespace syscap
