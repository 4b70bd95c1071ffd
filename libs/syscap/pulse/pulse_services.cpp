/*
 * Lists a PulseAudio server's sinks over a brief connection, and records one sink's monitor source
 * over a separate, longer-lived one. The listing drives a plain main loop on the caller's thread
 * and answers before it returns. Recording uses a threaded main loop: the caller connects and
 * waits under the loop's lock, while callbacks on the loop's thread signal state changes, hand
 * buffers to the audio output and report a later failure to the delegate. Outputs must be added
 * before the start; stopping tears the whole loop down and may be repeated.
 */
#include "syscap/pulse/pulse_services.h"

#include <pulse/pulseaudio.h>

#include <pulse/rtclock.h>

#include <algorithm>
#include <chrono>

namespace syscap {

namespace {

using Clock = std::chrono::steady_clock;
// One budget for connecting and listing together, not for each step.
constexpr auto kQueryLimit = std::chrono::seconds(5);
constexpr auto kFragment = std::chrono::milliseconds(20);

Error pulse_error(int code) { return Error{"PulseAudio", code, pa_strerror(code)}; }
Error context_error(pa_context* c) { return pulse_error(pa_context_errno(c)); }

// ---- Content: a short-lived connection that lists the sinks and the default sink. ----

struct ContentQueryState {
  ShareableContent content;
  std::string default_sink;
  // Replies still awaited: the server info, and the end of the sink list.
  int pending = 0;
};

void on_server_info(pa_context*, const pa_server_info* info, void* p) {
  auto* q = static_cast<ContentQueryState*>(p);
  if (info && info->default_sink_name) q->default_sink = info->default_sink_name;
  --q->pending;
}

// Runs once per sink with `eol` 0, then a last time with `eol` positive at the end of the list or
// negative on an error. That last call carries no sink, so it only settles the reply.
void on_sink_info(pa_context*, const pa_sink_info* info, int eol, void* p) {
  auto* q = static_cast<ContentQueryState*>(p);
  if (eol) {
    --q->pending;
    return;
  }
  if (info) q->content.displays.push_back(Display{info->index, info->name ? info->name : "", info->monitor_source_name ? info->monitor_source_name : ""});
}

class ContentQueryConnection {
 public:
  explicit ContentQueryConnection(const std::string& name)
      : loop_(pa_mainloop_new()), ctx_(pa_context_new(pa_mainloop_get_api(loop_), name.c_str())) {}
  // The context works through the loop's API, so it must be released before the loop is freed.
  ~ContentQueryConnection() {
    pa_context_disconnect(ctx_);
    pa_context_unref(ctx_);
    pa_mainloop_free(loop_);
  }

  Outcome<ShareableContent> run() {
    const auto deadline = Clock::now() + kQueryLimit;
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return context_error(ctx_);
    if (!iterate_until([&] { return pa_context_get_state(ctx_) == PA_CONTEXT_READY; }, deadline)) return failure();
    // The callbacks run only inside iterate_until, on this thread, so they can write to this local
    // without a lock.
    ContentQueryState q;
    q.pending = 2;
    pa_operation_unref(pa_context_get_server_info(ctx_, on_server_info, &q));
    pa_operation_unref(pa_context_get_sink_info_list(ctx_, on_sink_info, &q));
    if (!iterate_until([&] { return q.pending == 0; }, deadline)) return failure();
    // The server info gives the default sink by name only, so its id is looked up in the list.
    // With no match, main_display keeps its initial value.
    for (const auto& d : q.content.displays)
      if (d.name == q.default_sink) q.content.main_display = d.id;
    return std::move(q.content);
  }

 private:
  // Runs the loop until `done` holds; false when the connection fails or the deadline passes.
  template <class F>
  bool iterate_until(F done, Clock::time_point deadline) {
    // `done` is tested before the deadline, so an answer that came in the last step still counts.
    while (!done()) {
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_)) || Clock::now() >= deadline) return false;
      // The poll sleeps at most 50 ms (the argument is in microseconds), so the deadline is
      // noticed even when the server stays silent.
      if (pa_mainloop_prepare(loop_, 50 * 1000) < 0 || pa_mainloop_poll(loop_) < 0 || pa_mainloop_dispatch(loop_) < 0) return false;
    }
    return true;
  }
  // A broken context has its own error code; if the context is still good, the wait is reported as
  // timed out.
  Error failure() const {
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_))) return context_error(ctx_);
    return pulse_error(PA_ERR_TIMEOUT);
  }

  pa_mainloop* loop_;
  pa_context* ctx_;
};

// ---- Stream: its own threaded main loop, named after the audio queue. ----

class PulseStream final : public Stream {
 public:
  PulseStream(std::string client, ContentFilter filter, StreamConfiguration config, StreamDelegate& delegate)
      : client_(std::move(client)), filter_(std::move(filter)), config_(config), delegate_(delegate) {}
  ~PulseStream() override { stop_capture(); }

  // Call this before start_capture, which needs the audio output and names the loop's thread after
  // its queue. A second audio output replaces the first.
  std::optional<Error> add_output(StreamOutput& output, OutputType type, const DispatchQueue& queue) override {
    if (type == OutputType::audio) {
      audio_ = &output;
      audio_queue_ = queue.label;
    } else if (type != OutputType::screen) {
      return pulse_error(PA_ERR_NOTSUPPORTED);
    }
    // A sound server has no screen frames: the screen output is accepted and never called.
    return std::nullopt;
  }

  std::optional<Error> start_capture(std::chrono::milliseconds ready_limit) override {
    if (!audio_ || !config_.captures_audio || config_.channel_count < 1) return pulse_error(PA_ERR_INVALID);
    spec_ = pa_sample_spec{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(config_.sample_rate),
                           static_cast<std::uint8_t>(config_.channel_count)};
    // The signed configuration values are tested too, because the casts above can wrap: 257
    // channels would become 1 in the 8-bit field and pass pa_sample_spec_valid.
    if (config_.sample_rate <= 0 || config_.channel_count > static_cast<int>(PA_CHANNELS_MAX) || !pa_sample_spec_valid(&spec_))
      return Error{"PulseAudio", PA_ERR_INVALID, "Invalid sample specification (" + std::to_string(config_.sample_rate) + " Hz, " +
                                                      std::to_string(config_.channel_count) + " channels)"};
    loop_ = pa_threaded_mainloop_new();
    pa_threaded_mainloop_set_name(loop_, audio_queue_.c_str());
    if (pa_threaded_mainloop_start(loop_) < 0) {
      pa_threaded_mainloop_free(loop_);
      loop_ = nullptr;
      return pulse_error(PA_ERR_INTERNAL);
    }
    std::optional<Error> error;
    pa_threaded_mainloop_lock(loop_);
    // The one deadline covers both the connection and the stream, so a slow connection leaves less
    // time for the stream.
    error = connect(Clock::now() + ready_limit);
    // Set only after success: a failure while starting is returned to the caller and never reaches
    // the delegate.
    if (!error) started_ = true;
    pa_threaded_mainloop_unlock(loop_);
    if (error) stop_capture();
    return error;
  }

  // Serves the destructor and a failed start as well, and does nothing once the loop is gone. It
  // must not run on the loop's own thread, so a delegate or output callback cannot call it
  // directly.
  void stop_capture() override {
    if (!loop_) return;
    // Under the loop's lock no callback runs; after the loop stops none runs again.
    pa_threaded_mainloop_lock(loop_);
    if (stream_) {
      // Callbacks are cleared before disconnecting, or this deliberate end would reach ended() and
      // be reported as a failure.
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
    if (ctx_) {
      pa_context_set_state_callback(ctx_, nullptr, nullptr);
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
      ctx_ = nullptr;
    }
    // Stopping joins the loop's thread, which needs the lock to finish; keeping it here would
    // hang.
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
  }

 private:
  // With the loop locked: connects and records; waits for both to be ready, or fail, by `deadline`.
  std::optional<Error> connect(Clock::time_point deadline) {
    ctx_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), client_.c_str());
    pa_context_set_state_callback(ctx_, on_context_state, this);
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return context_error(ctx_);
    if (auto e = wait_for([&] { return pa_context_get_state(ctx_) == PA_CONTEXT_READY; }, deadline)) return e;
    pa_channel_map map;
    if (!pa_channel_map_init_auto(&map, spec_.channels, PA_CHANNEL_MAP_DEFAULT)) return pulse_error(PA_ERR_INVALID);
    stream_ = pa_stream_new(ctx_, "System audio", &spec_, &map);
    if (!stream_) return context_error(ctx_);
    pa_stream_set_read_callback(stream_, on_read, this);
    pa_stream_set_state_callback(stream_, on_stream_state, this);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    // 20 ms per fragment: at 48000 Hz with 2 channels that is 960 frames of 8 bytes, so 7680
    // bytes.
    attr.fragsize = static_cast<std::uint32_t>(
        pa_usec_to_bytes(std::chrono::duration_cast<std::chrono::microseconds>(kFragment).count(), &spec_));
    // These three matter to playback only; -1 leaves them to the server.
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    // DONT_MOVE keeps the recording on the chosen source; ADJUST_LATENCY lets the server fit the
    // device's latency to the fragment size.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    // A null name makes the server use its default source.
    const char* source = filter_.display.audio_source.empty() ? nullptr : filter_.display.audio_source.c_str();
    if (pa_stream_connect_record(stream_, source, &attr, flags) < 0) return context_error(ctx_);
    return wait_for([&] { return pa_stream_get_state(stream_) == PA_STREAM_READY; }, deadline);
  }

  // Waits on the loop (which the state callbacks and a deadline timer signal) until `ready` holds.
  template <class F>
  std::optional<Error> wait_for(F ready, Clock::time_point deadline) {
    // A deadline already past gives a timer that fires at once, not a negative time.
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
    pa_time_event* timer =
        pa_context_rttime_new(ctx_, pa_rtclock_now() + static_cast<pa_usec_t>(std::max<long long>(left, 0)), on_deadline, this);
    std::optional<Error> error;
    while (!ready()) {
      // `stream_` is still null during the first wait, for the context, so only the second wait
      // checks it.
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_)) || (stream_ && !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)))) {
        error = context_error(ctx_);
        break;
      }
      if (Clock::now() >= deadline) {
        error = pulse_error(PA_ERR_TIMEOUT);
        break;
      }
      // Releases the lock while asleep and retakes it before returning. Any state change can wake
      // it, so the loop tests everything again.
      pa_threaded_mainloop_wait(loop_);
    }
    if (timer) pa_threaded_mainloop_get_api(loop_)->time_free(timer);
    return error;
  }

  static void on_deadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* p) {
    pa_threaded_mainloop_signal(static_cast<PulseStream*>(p)->loop_, 0);
  }

  // Once running, the first failure of the connection or the stream ends it; the delegate hears once.
  void ended(int code) {
    if (!started_ || ended_) return;
    ended_ = true;
    // Code 0 means the connection holds no error, so a plain text is used in place of PulseAudio's
    // message for success.
    delegate_.did_stop_with_error(code ? pulse_error(code) : Error{"PulseAudio", 0, "The capture stream ended"});
  }

  static void on_context_state(pa_context* c, void* p) {
    auto* self = static_cast<PulseStream*>(p);
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(c))) self->ended(pa_context_errno(c));
    pa_threaded_mainloop_signal(self->loop_, 0);
  }

  static void on_stream_state(pa_stream* s, void* p) {
    auto* self = static_cast<PulseStream*>(p);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s))) self->ended(pa_context_errno(pa_stream_get_context(s)));
    pa_threaded_mainloop_signal(self->loop_, 0);
  }

  static void on_read(pa_stream* s, std::size_t, void* p) {
    auto* self = static_cast<PulseStream*>(p);
    const std::size_t frame = pa_frame_size(&self->spec_);
    // One callback may find several fragments waiting, so it reads until none is left.
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      // Zero bytes means nothing was peeked, so there is nothing to drop. A hole has a size but
      // null data, and must still be dropped to move on.
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) break;
      SampleBufferView view;
      // A sample here is one frame across the channels: 7680 bytes of stereo float make 960.
      view.num_samples = static_cast<std::int64_t>(bytes / frame);
      view.description = AudioStreamDescription{kFormatIsFloat, self->spec_.channels};
      view.data = SampleData{0, data, bytes, bytes};  // a hole has no data: the handler drops it
      self->audio_->did_output_sample_buffer(static_cast<std::int64_t>(OutputType::audio), view);
      pa_stream_drop(s);
    }
  }

  const std::string client_;
  const ContentFilter filter_;
  const StreamConfiguration config_;
  // Held by reference, so the delegate must outlive the stream.
  StreamDelegate& delegate_;
  StreamOutput* audio_ = nullptr;
  std::string audio_queue_ = "sck.audio.queue";
  pa_sample_spec spec_{};
  // Non-null only between a start and its stop; stop_capture relies on this.
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  pa_stream* stream_ = nullptr;
  bool started_ = false, ended_ = false;  // under the loop's lock
};

class PulseServices final : public CaptureServices {
 public:
  explicit PulseServices(std::string client) : client_(std::move(client)) {}

  // Blocks the caller while the server is asked, then calls `done` once on the same thread, with
  // either the content or the error.
  void get_shareable_content(const ContentQuery&, ContentHandler done) override {
    // Desktop and on-screen window choices mean nothing to a sound server.
    auto result = ContentQueryConnection(client_).run();
    if (auto* e = std::get_if<Error>(&result)) return done(std::nullopt, std::move(*e));
    done(std::move(std::get<ShareableContent>(result)), std::nullopt);
  }

  std::unique_ptr<Stream> create_stream(const ContentFilter& filter, const StreamConfiguration& config,
                                        StreamDelegate& delegate) override {
    return std::make_unique<PulseStream>(client_, filter, config, delegate);
  }

 private:
  const std::string client_;
};

}  // namespace

std::shared_ptr<CaptureServices> make_pulse_services(std::string client_name) {
  return std::make_shared<PulseServices>(std::move(client_name));
}

}  // namespace syscap
