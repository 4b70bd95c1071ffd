// PulseAudio backend: one threaded main loop per host. The server's sources, sinks and defaults
// are cached and kept current by a subscription, so UID reads only take a local lock. Microphones
// are the sources that are not monitors; the system tap records the default sink's monitor. Record
// streams run on a connection of their own that ends with the last of them (`stream_connection`).
#include "audio/platform/audio_platform.h"
#include "audio/platform/pulse_wait.h"
#include "core/log.h"
#include "runtime/runtime.h"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace audio::platform {

namespace {

const auto& log() { return core::module_logger<"audio::platform">(); }

struct SourceInfo {
  std::uint32_t index = 0;
  std::string name, description;
  bool monitor = false;
  pa_sample_spec spec{};
};

struct SinkInfo {
  std::uint32_t index = 0;
  std::string name, description, monitor_source;
  pa_sample_spec spec{};
};

// Record streams take 100 ms fragments: the sound server and this process wake ten times a second
// per stream. The mixer mixes its 20 ms ticks when audio arrives, each tick with the mute and pause
// flags of its own time, and the level meter's ten updates a second still see fresh audio.
constexpr pa_usec_t kFragmentUsec = 100000;

SampleFormat format_of(pa_sample_format_t f) {
  return f == PA_SAMPLE_S16LE ? SampleFormat::I16 : SampleFormat::F32;  // the server converts the rest
}

class PulseHost;

// A connection that carries record streams; it ends, with the main loop locked, when the last
// stream holding it does.
struct StreamConnection {
  pa_threaded_mainloop* ml;
  pa_context* ctx;
  StreamConnection(pa_threaded_mainloop* loop, pa_context* c) : ml(loop), ctx(c) {}
  StreamConnection(const StreamConnection&) = delete;
  StreamConnection& operator=(const StreamConnection&) = delete;
  ~StreamConnection() {
    pa_threaded_mainloop_lock(ml);  // recursive: a stream's end may hold it already
    pa_context_set_state_callback(ctx, nullptr, nullptr);
    pa_context_disconnect(ctx);
    pa_context_unref(ctx);
    pa_threaded_mainloop_unlock(ml);
  }
};

// State shared by a stream object and the main-loop callbacks; `m` serialises callbacks with the
// stream's destruction.
struct PulseStreamShared {
  std::recursive_mutex m;
  bool alive = true;
  DataCallback data;
  ErrorCallback error;
  TapCallback tap;
  unsigned channels = 1;
  std::uint32_t rate = 0;
  SampleFormat format = SampleFormat::F32;
  std::string source;
  bool lost = false;
};

class PulseHost : public Host, public std::enable_shared_from_this<PulseHost> {
 public:
  PulseHost() {
    ml_ = pa_threaded_mainloop_new();
    pa_threaded_mainloop_start(ml_);
    connect();
  }
  ~PulseHost() override {
    pa_threaded_mainloop_lock(ml_);
    if (ctx_) {
      pa_context_set_state_callback(ctx_, nullptr, nullptr);
      pa_context_set_subscribe_callback(ctx_, nullptr, nullptr);
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
      ctx_ = nullptr;
    }
    pa_threaded_mainloop_unlock(ml_);
    pa_threaded_mainloop_stop(ml_);
    pa_threaded_mainloop_free(ml_);
  }

  pa_threaded_mainloop* loop() { return ml_; }
  pa_context* ctx() { return ctx_; }
  runtime::SerialThread& notifier() { return notifier_; }

  // Connects when not connected; returns whether the context is ready.
  bool ensure() {
    {
      std::lock_guard l(cache_m_);
      if (ready_) return true;
    }
    connect();
    std::lock_guard l(cache_m_);
    return ready_;
  }

  std::vector<std::shared_ptr<Device>> devices() override;
  std::shared_ptr<Device> default_input_device() override;
  std::shared_ptr<Device> default_output_device() override;
  std::string default_input_uid() override {
    std::lock_guard l(cache_m_);
    if (!ready_) return "unknown";
    for (auto& [i, s] : sources_)
      if (s.name == default_source_ && !s.monitor) return s.name;
    return "unknown";
  }
  std::string default_output_uid() override {
    std::lock_guard l(cache_m_);
    if (!ready_) return "unknown";
    for (auto& [i, s] : sinks_)
      if (s.name == default_sink_) return s.name;
    return "unknown";
  }
  // From the cache only: the main thread asks for it and must not wait for a reconnection.
  std::optional<OutputInfo> default_output_info() override {
    std::lock_guard l(cache_m_);
    for (auto& [i, s] : sinks_)
      if (s.name == default_sink_) return OutputInfo{s.index + 1, s.description};
    return std::nullopt;
  }
  // Never connects on the calling thread (the main thread registers): without a connection the
  // listener waits for the one made on a thread of its own.
  int add_default_output_listener(std::function<void()> fn, std::uint64_t& id) override {
    bool ready = false;
    {
      std::lock_guard l(cache_m_);
      id = next_listener_++;
      listeners_[id] = std::move(fn);
      ready = ready_;
    }
    if (!ready) {
      try {
        std::thread([weak = weak_from_this()] {
          if (auto self = weak.lock()) self->ensure();
        }).detach();
      } catch (const std::system_error& e) {
        log()->warn("PulseAudio: cannot start the connection thread: {}", e.what());
      }
    }
    return 0;
  }
  void remove_default_output_listener(std::uint64_t id) override {
    std::lock_guard l(cache_m_);
    listeners_.erase(id);
  }
  std::unique_ptr<SystemTap> create_tap() override;
  std::vector<DisplayInfo> active_displays() override { return read_drm_displays(); }

  std::optional<SourceInfo> source(const std::string& name) {
    std::lock_guard l(cache_m_);
    for (auto& [i, s] : sources_)
      if (s.name == name) return s;
    return std::nullopt;
  }
  void track(const std::shared_ptr<PulseStreamShared>& s) {
    std::lock_guard l(cache_m_);
    streams_.push_back(s);
  }

  // The connection for a record stream (the main loop locked): the one the running streams share,
  // or a new one. The sound server hands recorded audio over in its shared pool, which a connection
  // maps for its whole life, and every page of it that a stream read stays in this process's
  // memory until the connection ends; so streams do not use the host's connection, which lasts
  // for the program's life, and a finished recording leaves none of its audio mapped. Throws
  // core::Error with the server's text.
  std::shared_ptr<StreamConnection> stream_connection() {
    if (auto c = stream_conn_.lock(); c && pa_context_get_state(c->ctx) == PA_CONTEXT_READY) return c;
    pa_context* raw = pa_context_new(pa_threaded_mainloop_get_api(ml_), "ostrel-recorder capture");
    if (!raw) throw core::Error("PulseAudio: cannot make a connection");
    auto c = std::make_shared<StreamConnection>(ml_, raw);
    pa_context_set_state_callback(raw, &PulseHost::on_stream_connection_state, ml_);
    if (!connect_within_limit(raw)) {
      const int e = pa_context_errno(raw);
      throw core::Error(std::string("PulseAudio: ") + (e ? pa_strerror(e) : "the sound server did not answer"));
    }
    stream_conn_ = c;
    return c;
  }

 private:
  // How long a connection, and then its first queries, may each take.
  static constexpr auto kConnectLimit = std::chrono::seconds(3);

  // Connects `c` (the main loop locked, its state callback signalling the loop on every change)
  // and waits at most kConnectLimit; whether it is ready. `c` is read anew after every wake-up: the
  // wait lets go of the loop's lock, and another thread may replace the host's context meanwhile
  // (and free the one this call began with).
  bool connect_within_limit(pa_context* const& c) {
    if (pa_context_connect(c, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
    pulse_wait_until(ml_, c, std::chrono::steady_clock::now() + kConnectLimit, [&c] {
      const auto st = pa_context_get_state(c);
      return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
    });
    return pa_context_get_state(c) == PA_CONTEXT_READY;
  }

  void connect() {
    pa_threaded_mainloop_lock(ml_);
    if (ctx_) {
      pa_context_set_state_callback(ctx_, nullptr, nullptr);
      pa_context_set_subscribe_callback(ctx_, nullptr, nullptr);
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    ctx_ = pa_context_new(pa_threaded_mainloop_get_api(ml_), "ostrel-recorder");
    pa_context_set_state_callback(ctx_, &PulseHost::on_state, this);
    pa_context_set_subscribe_callback(ctx_, &PulseHost::on_event, this);
    bool ok = connect_within_limit(ctx_);
    if (ok) {
      pa_operation_unref(pa_context_subscribe(
          ctx_, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER),
          nullptr, nullptr));
      pending_ = 3;
      pa_operation_unref(pa_context_get_server_info(ctx_, &PulseHost::on_server, this));
      pa_operation_unref(pa_context_get_source_info_list(ctx_, &PulseHost::on_source_list, this));
      pa_operation_unref(pa_context_get_sink_info_list(ctx_, &PulseHost::on_sink_list, this));
      // A server that accepted the connection and then stops answering holds the caller no longer
      // than the connection's own limit.
      ok = pulse_wait_until(ml_, ctx_, std::chrono::steady_clock::now() + kConnectLimit,
                            [this] { return pending_ == 0 || pa_context_get_state(ctx_) != PA_CONTEXT_READY; }) &&
           pa_context_get_state(ctx_) == PA_CONTEXT_READY;
      if (!ok) log()->warn("PulseAudio: the sound server did not answer the first queries");
    } else {
      log()->warn("PulseAudio: cannot connect to the sound server: {}", pa_strerror(pa_context_errno(ctx_)));
    }
    {
      std::lock_guard l(cache_m_);
      ready_ = ok;
    }
    pa_threaded_mainloop_unlock(ml_);
  }

  static void on_stream_connection_state(pa_context*, void* ml) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(ml), 0);
  }

  static void on_state(pa_context* c, void* self) {
    auto* h = static_cast<PulseHost*>(self);
    const auto st = pa_context_get_state(c);
    if (!PA_CONTEXT_IS_GOOD(st)) {
      std::lock_guard l(h->cache_m_);
      h->ready_ = false;
    }
    pa_threaded_mainloop_signal(h->ml_, 0);
  }

  void done_one() {
    if (pending_ > 0 && --pending_ == 0) pa_threaded_mainloop_signal(ml_, 0);
  }

  static void on_server(pa_context*, const pa_server_info* i, void* self) {
    auto* h = static_cast<PulseHost*>(self);
    bool out_changed = false;
    if (i) {
      std::lock_guard l(h->cache_m_);
      std::string sink = i->default_sink_name ? i->default_sink_name : "";
      out_changed = h->have_server_ && sink != h->default_sink_;
      h->default_sink_ = sink;
      h->default_source_ = i->default_source_name ? i->default_source_name : "";
      h->have_server_ = true;
    }
    h->done_one();
    if (out_changed) h->notify_output();
  }

  static void fill(SourceInfo& s, const pa_source_info* i) {
    s.index = i->index;
    s.name = i->name ? i->name : "";
    s.description = i->description ? i->description : s.name;
    s.monitor = i->monitor_of_sink != PA_INVALID_INDEX;
    s.spec = i->sample_spec;
  }
  static void on_source_list(pa_context*, const pa_source_info* i, int eol, void* self) {
    auto* h = static_cast<PulseHost*>(self);
    if (eol) return h->done_one();
    std::lock_guard l(h->cache_m_);
    fill(h->sources_[i->index], i);
  }
  static void on_source_one(pa_context*, const pa_source_info* i, int eol, void* self) {
    auto* h = static_cast<PulseHost*>(self);
    if (eol || !i) return;
    std::lock_guard l(h->cache_m_);
    fill(h->sources_[i->index], i);
  }
  static void fill(SinkInfo& s, const pa_sink_info* i) {
    s.index = i->index;
    s.name = i->name ? i->name : "";
    s.description = i->description ? i->description : s.name;
    s.monitor_source = i->monitor_source_name ? i->monitor_source_name : "";
    s.spec = i->sample_spec;
  }
  static void on_sink_list(pa_context*, const pa_sink_info* i, int eol, void* self) {
    auto* h = static_cast<PulseHost*>(self);
    if (eol) return h->done_one();
    std::lock_guard l(h->cache_m_);
    fill(h->sinks_[i->index], i);
  }
  static void on_sink_one(pa_context*, const pa_sink_info* i, int eol, void* self) {
    auto* h = static_cast<PulseHost*>(self);
    if (eol || !i) return;
    std::lock_guard l(h->cache_m_);
    fill(h->sinks_[i->index], i);
  }

  static void on_event(pa_context* c, pa_subscription_event_type_t t, std::uint32_t idx, void* self) {
    auto* h = static_cast<PulseHost*>(self);
    const auto fac = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto kind = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (fac == PA_SUBSCRIPTION_EVENT_SERVER) {
      pa_operation_unref(pa_context_get_server_info(c, &PulseHost::on_server, h));
    } else if (fac == PA_SUBSCRIPTION_EVENT_SOURCE) {
      if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
        std::string name;
        {
          std::lock_guard l(h->cache_m_);
          auto it = h->sources_.find(idx);
          if (it != h->sources_.end()) {
            name = it->second.name;
            h->sources_.erase(it);
          }
        }
        if (!name.empty()) h->lose_source(name);
      } else {
        pa_operation_unref(pa_context_get_source_info_by_index(c, idx, &PulseHost::on_source_one, h));
      }
    } else if (fac == PA_SUBSCRIPTION_EVENT_SINK) {
      if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
        std::lock_guard l(h->cache_m_);
        h->sinks_.erase(idx);
      } else {
        pa_operation_unref(pa_context_get_sink_info_by_index(c, idx, &PulseHost::on_sink_one, h));
      }
    }
  }

  void notify_output() {
    std::vector<std::function<void()>> fns;
    {
      std::lock_guard l(cache_m_);
      for (auto& [id, fn] : listeners_) fns.push_back(fn);
    }
    // Listeners may call back into the host, which needs the main loop: run them off its thread.
    for (auto& fn : fns) notifier_.post(fn);
  }

 public:
  // Reports the loss of a source to every stream recording it (on the notifier thread).
  void lose_source(const std::string& name) {
    std::vector<std::shared_ptr<PulseStreamShared>> hit;
    {
      std::lock_guard l(cache_m_);
      std::erase_if(streams_, [](const auto& w) { return w.expired(); });
      for (auto& w : streams_)
        if (auto s = w.lock(); s && s->source == name) hit.push_back(s);
    }
    for (auto& s : hit)
      notifier_.post([s] {
        std::lock_guard l(s->m);
        if (!s->alive || s->lost) return;
        s->lost = true;
        if (s->error) s->error("The requested device is no longer available. For example, it has been unplugged.");
      });
  }

 private:
  pa_threaded_mainloop* ml_ = nullptr;
  pa_context* ctx_ = nullptr;
  int pending_ = 0;
  std::mutex cache_m_;
  bool ready_ = false;
  bool have_server_ = false;
  std::string default_sink_, default_source_;
  std::map<std::uint32_t, SourceInfo> sources_;
  std::map<std::uint32_t, SinkInfo> sinks_;
  std::map<std::uint64_t, std::function<void()>> listeners_;
  std::uint64_t next_listener_ = 1;
  std::vector<std::weak_ptr<PulseStreamShared>> streams_;
  std::weak_ptr<StreamConnection> stream_conn_;  // under the main loop's lock
  runtime::SerialThread notifier_;

  friend class PulseDevice;
  friend class PulseRecord;
  friend class PulseTap;
 public:
  std::vector<SourceInfo> sources_copy() {
    std::lock_guard l(cache_m_);
    std::vector<SourceInfo> v;
    for (auto& [i, s] : sources_) v.push_back(s);
    return v;
  }
  std::vector<SinkInfo> sinks_copy() {
    std::lock_guard l(cache_m_);
    std::vector<SinkInfo> v;
    for (auto& [i, s] : sinks_) v.push_back(s);
    return v;
  }
  std::string default_sink() {
    std::lock_guard l(cache_m_);
    return default_sink_;
  }
  std::string default_source() {
    std::lock_guard l(cache_m_);
    return default_source_;
  }
};

// One record stream on a source, used by microphone streams and the tap.
class PulseRecord {
 public:
  PulseRecord(std::shared_ptr<PulseHost> host, std::shared_ptr<PulseStreamShared> sh, pa_sample_spec spec)
      : host_(std::move(host)), sh_(std::move(sh)), spec_(spec) {}
  ~PulseRecord() {
    {
      std::lock_guard l(sh_->m);
      sh_->alive = false;
      sh_->data = nullptr;
      sh_->error = nullptr;
      sh_->tap = nullptr;
    }
    pa_threaded_mainloop_lock(host_->loop());
    if (flush_) {
      auto* api = pa_threaded_mainloop_get_api(host_->loop());
      api->defer_free(flush_);
      flush_ = nullptr;
    }
    if (s_) {
      pa_stream_set_read_callback(s_, nullptr, nullptr);
      pa_stream_set_state_callback(s_, nullptr, nullptr);
      pa_stream_disconnect(s_);
      pa_stream_unref(s_);
    }
    conn_.reset();
    pa_threaded_mainloop_unlock(host_->loop());
  }

  // Connects and waits until the stream records; throws core::Error with the server's text.
  void start() {
    auto* ml = host_->loop();
    pa_threaded_mainloop_lock(ml);
    try {
      conn_ = host_->stream_connection();
    } catch (...) {
      pa_threaded_mainloop_unlock(ml);
      throw;
    }
    pa_context* ctx = conn_->ctx;
    pa_channel_map map;
    pa_channel_map_init_extend(&map, spec_.channels, PA_CHANNEL_MAP_DEFAULT);
    s_ = pa_stream_new(ctx, "ostrel capture", &spec_, &map);
    if (!s_) {
      auto e = std::string(pa_strerror(pa_context_errno(ctx)));
      pa_threaded_mainloop_unlock(ml);
      throw core::Error("PulseAudio: " + e);
    }
    if (!flush_) {
      auto* api = pa_threaded_mainloop_get_api(ml);
      flush_ = api->defer_new(api, &PulseRecord::on_flush, this);
      api->defer_enable(flush_, 0);
    }
    pa_stream_set_read_callback(s_, &PulseRecord::on_read, this);
    pa_stream_set_state_callback(s_, &PulseRecord::on_state, this);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec, &spec_));
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(s_, sh_->source.c_str(), &attr, flags) < 0) {
      auto e = std::string(pa_strerror(pa_context_errno(ctx)));
      pa_threaded_mainloop_unlock(ml);
      throw core::Error("PulseAudio: " + e);
    }
    pulse_wait_until(ml, ctx, std::chrono::steady_clock::now() + std::chrono::seconds(3),
                     [this] { return pa_stream_get_state(s_) != PA_STREAM_CREATING; });
    const auto st = pa_stream_get_state(s_);
    std::string err = st == PA_STREAM_READY ? "" : pa_strerror(pa_context_errno(ctx));
    pa_threaded_mainloop_unlock(ml);
    if (st != PA_STREAM_READY) throw core::Error("PulseAudio: " + err);
  }

 private:
  static void on_state(pa_stream* s, void* self) {
    auto* r = static_cast<PulseRecord*>(self);
    if (pa_stream_get_state(s) == PA_STREAM_FAILED || pa_stream_get_state(s) == PA_STREAM_TERMINATED)
      r->host_->lose_source(r->sh_->source);
    pa_threaded_mainloop_signal(r->host_->loop(), 0);  // wakes a start waiting for the stream
  }
  // The sound server hands a fragment over in a few pieces (of 100 ms, some of a handful of
  // samples) that come one right after the other. They are gathered and handed on together once
  // the main loop has dispatched what arrived, so that the threads after this one wake once per
  // fragment instead of once per piece; the wait adds no time.
  static void on_read(pa_stream* s, std::size_t, void* self) {
    auto* r = static_cast<PulseRecord*>(self);
    const void* data = nullptr;
    std::size_t n = 0;
    while (pa_stream_readable_size(s) > 0) {
      if (pa_stream_peek(s, &data, &n) < 0 || n == 0) break;
      if (data) {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        r->pending_.insert(r->pending_.end(), bytes, bytes + n);
      }
      pa_stream_drop(s);
    }
    if (!r->pending_.empty() && r->flush_)
      pa_threaded_mainloop_get_api(r->host_->loop())->defer_enable(r->flush_, 1);
  }
  static void on_flush(pa_mainloop_api* api, pa_defer_event* e, void* self) {
    auto* r = static_cast<PulseRecord*>(self);
    api->defer_enable(e, 0);
    if (r->pending_.empty()) return;
    r->deliver(r->pending_.data(), r->pending_.size());
    r->pending_.clear();
  }
  void deliver(const void* data, std::size_t bytes) {
    std::unique_lock l(sh_->m, std::try_to_lock);
    if (!l.owns_lock() || !sh_->alive || sh_->lost) return;  // never wait on the main loop
    const std::size_t width = sh_->format == SampleFormat::I16 ? 2 : 4;
    if (sh_->data) sh_->data(InputData{sh_->format, data, bytes / width});
    if (sh_->tap) {
      const unsigned ch = sh_->channels;
      sh_->tap(TapData{static_cast<const float*>(data), bytes / 4 / ch, ch, sh_->rate});
    }
  }

  std::shared_ptr<PulseHost> host_;
  std::shared_ptr<PulseStreamShared> sh_;
  pa_sample_spec spec_;
  std::shared_ptr<StreamConnection> conn_;  // under the main loop's lock
  pa_stream* s_ = nullptr;
  // What arrived in the current dispatch of the main loop, handed on by `flush_` (both only on
  // the main loop's thread or under its lock).
  std::vector<std::uint8_t> pending_;
  pa_defer_event* flush_ = nullptr;
};

class PulseInputStream : public InputStream {
 public:
  PulseInputStream(std::shared_ptr<PulseHost> host, std::shared_ptr<PulseStreamShared> sh, pa_sample_spec spec)
      : rec_(std::move(host), std::move(sh), spec) {}
  void play() override { rec_.start(); }

 private:
  PulseRecord rec_;
};

class PulseDevice : public Device {
 public:
  PulseDevice(std::shared_ptr<PulseHost> h, std::string uid, std::string name, bool in, bool out, pa_sample_spec spec)
      : h_(std::move(h)), uid_(std::move(uid)), name_(std::move(name)), in_(in), out_(out), spec_(spec) {}
  std::optional<std::string> name() const override { return name_; }
  std::string uid() const override { return uid_; }
  bool supports_input() const override { return in_; }
  bool supports_output() const override { return out_; }
  StreamConfig default_input_config() const override {
    auto s = h_->source(uid_);
    if (!in_ || !s) throw core::Error("The requested device is no longer available");
    return StreamConfig{s->spec.rate, s->spec.channels, format_of(s->spec.format)};
  }
  std::unique_ptr<InputStream> build_input_stream(const StreamConfig& c, DataCallback data, ErrorCallback error) override {
    if (c.format != SampleFormat::F32 && c.format != SampleFormat::I16)
      throw core::Error("The requested stream configuration is not supported by the device");
    if (!h_->source(uid_)) throw core::Error("The requested device is no longer available");
    auto sh = std::make_shared<PulseStreamShared>();
    sh->data = std::move(data);
    sh->error = std::move(error);
    sh->channels = c.channels;
    sh->rate = c.sample_rate;
    sh->format = c.format;
    sh->source = uid_;
    h_->track(sh);
    pa_sample_spec spec{c.format == SampleFormat::I16 ? PA_SAMPLE_S16LE : PA_SAMPLE_FLOAT32LE, c.sample_rate,
                        static_cast<std::uint8_t>(c.channels)};
    return std::make_unique<PulseInputStream>(h_, sh, spec);
  }

 private:
  std::shared_ptr<PulseHost> h_;
  std::string uid_, name_;
  bool in_, out_;
  pa_sample_spec spec_;
};

class PulseTap : public SystemTap {
 public:
  PulseTap(std::shared_ptr<PulseHost> h, SinkInfo sink, SourceInfo monitor)
      : sink_(std::move(sink)), mon_(std::move(monitor)) {
    sh_ = std::make_shared<PulseStreamShared>();
    sh_->channels = mon_.spec.channels;
    sh_->rate = mon_.spec.rate;
    sh_->source = mon_.name;
    h->track(sh_);
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, mon_.spec.rate, mon_.spec.channels};
    rec_ = std::make_unique<PulseRecord>(std::move(h), sh_, spec);
  }
  std::string output_uid() const override { return sink_.name; }
  std::string output_name() const override { return sink_.description; }
  std::uint32_t output_sample_rate() const override { return sink_.spec.rate; }
  std::uint32_t sample_rate() const override { return mon_.spec.rate; }
  unsigned channels() const override { return mon_.spec.channels; }
  void start(TapCallback cb) override {
    {
      std::lock_guard l(sh_->m);
      sh_->tap = std::move(cb);
    }
    try {
      rec_->start();
    } catch (const core::Error& e) {
      throw TapError(TapStep::StartDevice, e.what());
    }
  }

 private:
  SinkInfo sink_;
  SourceInfo mon_;
  std::shared_ptr<PulseStreamShared> sh_;
  std::unique_ptr<PulseRecord> rec_;
};

std::vector<std::shared_ptr<Device>> PulseHost::devices() {
  if (!ensure()) throw core::Error("PulseAudio: no connection to the sound server");
  std::vector<std::shared_ptr<Device>> out;
  auto self = shared_from_this();
  for (auto& s : sources_copy())
    if (!s.monitor) out.push_back(std::make_shared<PulseDevice>(self, s.name, s.description, true, false, s.spec));
  for (auto& s : sinks_copy()) out.push_back(std::make_shared<PulseDevice>(self, s.name, s.description, false, true, s.spec));
  return out;
}

std::shared_ptr<Device> PulseHost::default_input_device() {
  if (!ensure()) return nullptr;
  const auto name = default_source();
  for (auto& s : sources_copy())
    if (s.name == name && !s.monitor)
      return std::make_shared<PulseDevice>(shared_from_this(), s.name, s.description, true, false, s.spec);
  return nullptr;
}

std::shared_ptr<Device> PulseHost::default_output_device() {
  if (!ensure()) return nullptr;
  const auto name = default_sink();
  for (auto& s : sinks_copy())
    if (s.name == name) return std::make_shared<PulseDevice>(shared_from_this(), s.name, s.description, false, true, s.spec);
  return nullptr;
}

std::unique_ptr<SystemTap> PulseHost::create_tap() {
  if (!ensure()) throw TapError(TapStep::DefaultOutput, "PulseAudio: no connection to the sound server");
  const auto name = default_sink();
  std::optional<SinkInfo> sink;
  for (auto& s : sinks_copy())
    if (s.name == name) sink = s;
  if (!sink) throw TapError(TapStep::DefaultOutput, "no default output device");
  if (sink->name.empty()) throw TapError(TapStep::OutputUid, "the default output device has no name");
  auto mon = source(sink->monitor_source);
  if (!mon) throw TapError(TapStep::CreateTap, "the default output device has no monitor source");
  if (mon->spec.channels == 0 || mon->spec.rate == 0) throw TapError(TapStep::TapFormat, "invalid monitor format");
  return std::make_unique<PulseTap>(shared_from_this(), *sink, *mon);
}

}  // namespace

std::shared_ptr<Host> make_pulse_host() { return std::make_shared<PulseHost>(); }

}  // namespace audio::platform
