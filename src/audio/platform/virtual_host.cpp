/*
 * Plays the part of an audio host in memory, with samples computed by functions of frame number
 * and channel. Audio moves only when `pump` runs, either called directly or every 10 ms by the
 * thread that `create(true)` starts; it fills a buffer for each playing stream and started tap and
 * runs their callbacks on its own thread. Streams and taps own their state, while the host keeps
 * weak pointers to it and prunes the expired ones. Where both locks are needed, a state's `m` is
 * taken before the host's `m_`, so code holding `m_` must let it go before locking a state.
 */
#include "audio/platform/virtual_host.h"

#include <algorithm>
#include <cmath>

namespace audio::platform {

// The value depends on the frame number alone, so the channels of a frame are equal. At 1000 Hz
// and a rate of 48000, frame 12 gives sin(pi/2), the full amplitude.
SampleSource sine_source(double hz, std::uint32_t rate, float amplitude) {
  return [=](std::uint64_t f, unsigned) {
    return amplitude * static_cast<float>(std::sin(2.0 * M_PI * hz * static_cast<double>(f) / rate));
  };
}

SampleSource constant_source(float value) {
  return [=](std::uint64_t, unsigned) { return value; };
}

struct VirtualHost::Dev {
  VirtualDeviceSpec spec;
  // Removal clears this and leaves the entry in the host's list, so streams can still refer to the
  // device and the positions of the others do not shift.
  bool present = true;
};

struct VirtualHost::StreamState {
  std::mutex m;  // held around every callback and by the destructor
  std::shared_ptr<Dev> dev;
  StreamConfig config;
  DataCallback data;
  ErrorCallback error;
  bool playing = false;
  bool alive = true;
  // The next frame to compute. It carries over from one pump to the next, so a sine goes on in
  // phase across buffers.
  std::uint64_t frame = 0;
};

// Holds no configuration, unlike a stream's state: `pump` reads the device's current one for each
// buffer.
struct VirtualHost::TapState {
  std::mutex m;
  std::shared_ptr<Dev> dev;
  TapCallback cb;
  bool started = false;
  bool alive = true;
  std::uint64_t frame = 0;
};

namespace {

class VirtualStream : public InputStream {
 public:
  explicit VirtualStream(std::shared_ptr<VirtualHost::StreamState> s) : s_(std::move(s)) {}
  // Waits for a callback running on another thread, after which none can start. The mutex is not
  // recursive, so a stream must not be destroyed from inside its own callback.
  ~VirtualStream() override {
    std::lock_guard l(s_->m);
    s_->alive = false;
    s_->data = nullptr;
    s_->error = nullptr;
  }
  void play() override {
    std::lock_guard l(s_->m);
    if (!s_->dev->present) throw core::Error("The requested device is no longer available");
    s_->playing = true;
  }

 private:
  std::shared_ptr<VirtualHost::StreamState> s_;
};

class VirtualDevice : public Device {
 public:
  VirtualDevice(std::shared_ptr<VirtualHost::Dev> d, std::shared_ptr<VirtualHost> host, std::mutex& hm)
      : d_(std::move(d)), host_(std::move(host)), hm_(hm) {}
  std::optional<std::string> name() const override {
    std::lock_guard l(hm_);
    return d_->spec.name;
  }
  std::string uid() const override { return d_->spec.uid; }
  bool supports_input() const override { return d_->spec.input; }
  bool supports_output() const override { return d_->spec.output; }
  StreamConfig default_input_config() const override {
    std::lock_guard l(hm_);
    if (!d_->spec.input || !d_->spec.has_config || !d_->present)
      throw core::Error("The requested stream configuration is not supported by the device");
    return d_->spec.config;
  }
  std::unique_ptr<InputStream> build_input_stream(const StreamConfig& config, DataCallback data,
                                                  ErrorCallback error) override;

 private:
  std::shared_ptr<VirtualHost::Dev> d_;
  std::shared_ptr<VirtualHost> host_;
  // The host's own `m_`, guarding the device's spec; `host_` keeps it valid for as long as this
  // object lives.
  std::mutex& hm_;
  friend class audio::platform::VirtualHost;
 public:
  // Set by `VirtualHost::devices`, it adds a new stream's state to the list `pump` walks. It must
  // be set before `build_input_stream` is called.
  std::function<void(std::shared_ptr<VirtualHost::StreamState>)> register_stream;
};

std::unique_ptr<InputStream> VirtualDevice::build_input_stream(const StreamConfig& config, DataCallback data,
                                                               ErrorCallback error) {
  {
    std::lock_guard l(hm_);
    if (!d_->present) throw core::Error("The requested device is no longer available");
  }
  auto s = std::make_shared<VirtualHost::StreamState>();
  s->dev = d_;
  s->config = config;
  s->data = std::move(data);
  s->error = std::move(error);
  // Takes the host's lock itself, so the check above had to release it first. The stream stays
  // silent until `play`.
  register_stream(s);
  return std::make_unique<VirtualStream>(s);
}

class VirtualTap : public SystemTap {
 public:
  VirtualTap(std::shared_ptr<VirtualHost::TapState> s, std::optional<TapStep> fail, std::string status,
             std::function<void(std::shared_ptr<VirtualHost::TapState>)> reg)
      : s_(std::move(s)), fail_(fail), status_(std::move(status)), reg_(std::move(reg)) {
    // Copied once, while `create_tap` holds the host's lock. A later `set_rate` changes the rate
    // in the delivered `TapData`, but not what the getters below return.
    cfg_ = s_->dev->spec.config;
  }
  ~VirtualTap() override {
    std::lock_guard l(s_->m);
    s_->alive = false;
    s_->cb = nullptr;
  }
  std::string output_uid() const override { return s_->dev->spec.uid; }
  std::string output_name() const override { return s_->dev->spec.name.value_or("unknown"); }
  std::uint32_t output_sample_rate() const override { return cfg_.sample_rate; }
  std::uint32_t sample_rate() const override { return cfg_.sample_rate; }
  unsigned channels() const override { return cfg_.channels; }
  void start(TapCallback cb) override {
    // The two steps that fail on starting; `create_tap` throws for the other steps it checks,
    // before a tap exists.
    if (fail_ == TapStep::CreateAggregate || fail_ == TapStep::StartDevice) throw TapError(*fail_, status_);
    std::lock_guard l(s_->m);
    s_->cb = std::move(cb);
    // `create_tap` has already listed the state with the host, so this flag and the callback are
    // what let `pump` deliver.
    s_->started = true;
    reg_(s_);
  }

 private:
  std::shared_ptr<VirtualHost::TapState> s_;
  std::optional<TapStep> fail_;
  std::string status_;
  std::function<void(std::shared_ptr<VirtualHost::TapState>)> reg_;
  StreamConfig cfg_;
};

// Drops the entries whose state has no owner left. The caller holds the host's lock.
template <class T>
void prune(std::vector<std::weak_ptr<T>>& v) {
  v.erase(std::remove_if(v.begin(), v.end(), [](const auto& w) { return w.expired(); }), v.end());
}

}  // namespace

std::shared_ptr<VirtualHost> VirtualHost::create(bool realtime) {
  std::shared_ptr<VirtualHost> h(new VirtualHost());
  if (realtime) {
    // A strong pointer here would keep the host alive through its own thread, and its destructor
    // would not run.
    std::weak_ptr<VirtualHost> w = h;
    h->pump_thread_ = std::jthread([w](std::stop_token st) {
      auto next = std::chrono::steady_clock::now();
      while (!st.stop_requested()) {
        // Counting from the previous due time instead of from now keeps the pace: a late pump is
        // followed by shorter sleeps until the schedule is met again.
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
        if (auto s = w.lock()) s->pump(std::chrono::milliseconds(10));
      }
    });
  }
  return h;
}

// The pump thread holds a strong pointer while it pumps, so it may drop the last one and run this
// destructor itself. A thread cannot join itself, hence the detach in that case; from other
// threads the join ensures that no pump is still running.
VirtualHost::~VirtualHost() {
  if (pump_thread_.joinable() && pump_thread_.get_id() != std::this_thread::get_id()) {
    pump_thread_.request_stop();
    pump_thread_.join();
  } else if (pump_thread_.joinable()) {
    pump_thread_.detach();
  }
}

// The caller holds `m_`. Removed devices are skipped, so a uid can be added again after removal;
// among present duplicates the one added first wins.
std::shared_ptr<VirtualHost::Dev> VirtualHost::find(const std::string& uid) const {
  for (const auto& d : devs_)
    if (d->present && d->spec.uid == uid) return d;
  return nullptr;
}

void VirtualHost::add_device(VirtualDeviceSpec spec) {
  std::lock_guard l(m_);
  // `pump` calls the source without checking it, so a spec that brings none gets silence.
  if (!spec.source) spec.source = constant_source(0.0f);
  devs_.push_back(std::make_shared<Dev>(Dev{std::move(spec)}));
}

void VirtualHost::remove_device(const std::string& uid) {
  // Filled under the host's lock and used after its release: the error callbacks need each state's
  // lock, and the listeners may call back into the host.
  std::vector<std::shared_ptr<StreamState>> lost;
  bool out_changed = false;
  {
    std::lock_guard l(m_);
    auto d = find(uid);
    if (!d) return;
    d->present = false;
    for (auto& w : streams_)
      if (auto s = w.lock(); s && s->dev == d) lost.push_back(s);
    if (default_in_ == uid) default_in_.reset();
    if (default_out_ == uid) {
      default_out_.reset();
      out_changed = true;
    }
  }
  for (auto& s : lost) {
    std::lock_guard l(s->m);
    s->playing = false;
    // Streams that were built but not yet playing are told as well.
    if (s->alive && s->error) s->error("The requested device is no longer available. For example, it has been unplugged.");
  }
  if (out_changed) notify_output_listeners();
}

void VirtualHost::set_default_input(std::optional<std::string> uid) {
  std::lock_guard l(m_);
  default_in_ = std::move(uid);
}

// Setting the same uid again notifies nobody. The uid is not checked against the devices; an
// unmatched one reads as "unknown" in `default_output_uid`.
void VirtualHost::set_default_output(std::optional<std::string> uid) {
  {
    std::lock_guard l(m_);
    if (default_out_ == uid) return;
    default_out_ = std::move(uid);
  }
  notify_output_listeners();
}

void VirtualHost::notify_output_listeners() {
  // Calling copies without the lock lets a listener query the host or remove itself. One removed
  // during the round may still be called once more.
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard l(m_);
    for (auto& [id, fn] : listeners_) fns.push_back(fn);
  }
  for (auto& fn : fns) fn();
}

// Open streams keep the configuration they were built with; taps follow the new rate from their
// next buffer.
void VirtualHost::set_rate(const std::string& uid, std::uint32_t rate) {
  std::lock_guard l(m_);
  if (auto d = find(uid)) d->spec.config.sample_rate = rate;
}

// `src` must be callable, since `pump` does not check it. Running streams and taps pick it up at
// their current frame number, not from zero.
void VirtualHost::set_source(const std::string& uid, SampleSource src) {
  std::lock_guard l(m_);
  if (auto d = find(uid)) d->spec.source = std::move(src);
}

void VirtualHost::set_enumeration_fails(bool fails) {
  std::lock_guard l(m_);
  enum_fails_ = fails;
}

// The step is copied into a tap when it is made, so a change affects later taps only; an empty
// `step` ends the failures.
void VirtualHost::fail_tap_at(std::optional<TapStep> step, std::string status) {
  std::lock_guard l(m_);
  tap_fail_ = step;
  tap_status_ = std::move(status);
}

// A silent tap gets no callbacks at all rather than buffers of zeros, and its frame number stands
// still. Input streams carry on.
void VirtualHost::set_silent_tap(bool silent) {
  std::lock_guard l(m_);
  silent_tap_ = silent;
}

void VirtualHost::set_listener_status(int status) {
  std::lock_guard l(m_);
  listener_status_ = status;
}

// No value makes `active_displays` throw, whereas an empty vector is a valid answer with no
// displays.
void VirtualHost::set_displays(std::optional<std::vector<DisplayInfo>> displays) {
  std::lock_guard l(m_);
  displays_ = std::move(displays);
}

void VirtualHost::pump(std::chrono::milliseconds d) {
  // Strong pointers keep the states alive through the callbacks, which run after the host's lock
  // is released.
  std::vector<std::shared_ptr<StreamState>> ss;
  std::vector<std::shared_ptr<TapState>> ts;
  bool silent;
  {
    std::lock_guard l(m_);
    prune(streams_);
    prune(taps_);
    for (auto& w : streams_)
      if (auto s = w.lock()) ss.push_back(s);
    for (auto& w : taps_)
      if (auto t = w.lock()) ts.push_back(t);
    silent = silent_tap_;
  }
  std::vector<float> f;
  for (auto& s : ss) {
    std::lock_guard l(s->m);
    if (!s->alive || !s->playing || !s->data) continue;
    SampleSource src;
    {
      std::lock_guard hl(m_);
      src = s->dev->spec.source;
    }
    // Fractions of a frame are dropped on each call: 10 ms at 44100 is 441 frames, but 1 ms is 44,
    // so a thousand 1 ms pumps give 44000 frames.
    const auto frames = static_cast<std::size_t>(s->config.sample_rate * d.count() / 1000);
    const unsigned ch = std::max<unsigned>(1, s->config.channels);
    // Samples are interleaved by frame: in stereo, frame 3 of channel 1 lies at index 7.
    f.resize(frames * ch);
    for (std::size_t i = 0; i < frames; ++i)
      for (unsigned c = 0; c < ch; ++c) f[i * ch + c] = src(s->frame + i, c);
    s->frame += frames;
    InputData in{s->config.format, nullptr, f.size()};
    // Declared outside the switch because `in.data` points into them until the callback returns.
    // The pointer is valid only during that call.
    std::vector<std::int16_t> i16;
    std::vector<std::uint16_t> u16;
    switch (s->config.format) {
      case SampleFormat::I16:
        // The cast cuts towards zero, so 0.5 becomes 16383; the clamp keeps the product within 16
        // bits, with -1 giving -32767.
        for (float v : f) i16.push_back(static_cast<std::int16_t>(std::clamp(v, -1.0f, 1.0f) * 32767.0f));
        in.data = i16.data();
        break;
      case SampleFormat::U16:
        // Shifts the range up to unsigned: -1 gives 0, 0 rounds to 32768 and 1 gives 65535.
        for (float v : f) u16.push_back(static_cast<std::uint16_t>(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767.5f + 32767.5f)));
        in.data = u16.data();
        break;
      default:
        in.data = f.data();
    }
    s->data(in);
  }
  if (silent) return;
  for (auto& t : ts) {
    std::lock_guard l(t->m);
    if (!t->alive || !t->started || !t->cb) continue;
    SampleSource src;
    StreamConfig cfg;
    {
      std::lock_guard hl(m_);
      src = t->dev->spec.source;
      cfg = t->dev->spec.config;
    }
    const auto frames = static_cast<std::size_t>(cfg.sample_rate * d.count() / 1000);
    const unsigned ch = std::max<unsigned>(1, cfg.channels);
    f.resize(frames * ch);
    for (std::size_t i = 0; i < frames; ++i)
      for (unsigned c = 0; c < ch; ++c) f[i * ch + c] = src(t->frame + i, c);
    t->frame += frames;
    t->cb(TapData{f.data(), frames, ch, cfg.sample_rate});
  }
}

namespace {

// How many of `states` are alive. The host's lock is let go before each state's own is taken: the
// pump holds a state's lock while it reads the host, so holding both the other way round deadlocks.
template <class T>
std::size_t count_alive(std::mutex& host_lock, const std::vector<std::weak_ptr<T>>& states) {
  std::vector<std::shared_ptr<T>> held;
  {
    std::lock_guard l(host_lock);
    for (auto& w : states)
      if (auto s = w.lock()) held.push_back(std::move(s));
  }
  std::size_t n = 0;
  for (auto& s : held) {
    std::lock_guard l(s->m);
    // `pump` may still hold the state of a stream or tap already destroyed, so the flag decides,
    // not whether the weak pointer locks.
    n += s->alive;
  }
  return n;
}

}  // namespace

std::size_t VirtualHost::live_streams() const { return count_alive(m_, streams_); }

std::size_t VirtualHost::live_taps() const { return count_alive(m_, taps_); }

// Makes new device objects on each call, so callers compare them by uid and not by pointer.
std::vector<std::shared_ptr<Device>> VirtualHost::devices() {
  std::lock_guard l(m_);
  if (enum_fails_) throw core::Error("Failed to enumerate devices");
  std::vector<std::shared_ptr<Device>> out;
  for (const auto& d : devs_) {
    if (!d->present) continue;
    auto vd = std::make_shared<VirtualDevice>(d, shared_from_this(), m_);
    std::weak_ptr<VirtualHost> w = weak_from_this();
    vd->register_stream = [w](std::shared_ptr<StreamState> s) {
      if (auto h = w.lock()) {
        std::lock_guard hl(h->m_);
        h->streams_.push_back(s);
      }
    };
    out.push_back(vd);
  }
  return out;
}

std::shared_ptr<Device> VirtualHost::default_input_device() {
  // Copied out because `devices` locks `m_` itself. Its enumeration error passes through to the
  // caller, but only when a default is set.
  std::optional<std::string> uid;
  {
    std::lock_guard l(m_);
    uid = default_in_;
  }
  if (!uid) return nullptr;
  for (auto& d : devices())
    if (d->uid() == *uid) return d;
  return nullptr;
}

std::shared_ptr<Device> VirtualHost::default_output_device() {
  std::optional<std::string> uid;
  {
    std::lock_guard l(m_);
    uid = default_out_;
  }
  if (!uid) return nullptr;
  for (auto& d : devices())
    if (d->uid() == *uid) return d;
  return nullptr;
}

std::string VirtualHost::default_input_uid() {
  std::lock_guard l(m_);
  return default_in_ && find(*default_in_) ? *default_in_ : "unknown";
}

std::string VirtualHost::default_output_uid() {
  std::lock_guard l(m_);
  return default_out_ && find(*default_out_) ? *default_out_ : "unknown";
}

// The id is the position in the list plus one, so the third device added has id 3, and keeps it
// when others are removed.
std::optional<OutputInfo> VirtualHost::default_output_info() {
  std::lock_guard l(m_);
  if (!default_out_) return std::nullopt;
  for (std::size_t i = 0; i < devs_.size(); ++i)
    if (devs_[i]->present && devs_[i]->spec.uid == *default_out_)
      return OutputInfo{static_cast<std::uint32_t>(i + 1), devs_[i]->spec.name};
  return std::nullopt;
}

int VirtualHost::add_default_output_listener(std::function<void()> fn, std::uint64_t& id) {
  std::lock_guard l(m_);
  // A refused listener is not stored and `id` is left as it was.
  if (listener_status_ != 0) return listener_status_;
  id = next_listener_++;
  listeners_[id] = std::move(fn);
  return 0;
}

void VirtualHost::remove_default_output_listener(std::uint64_t id) {
  std::lock_guard l(m_);
  listeners_.erase(id);
}

std::unique_ptr<SystemTap> VirtualHost::create_tap() {
  std::lock_guard l(m_);
  auto fail = tap_fail_;
  // A missing default output is reported ahead of any failure set by `fail_tap_at`.
  if (!default_out_ || !find(*default_out_)) throw TapError(TapStep::DefaultOutput, "no default output device");
  if (fail && (*fail == TapStep::DefaultOutput || *fail == TapStep::OutputUid || *fail == TapStep::CreateTap ||
               *fail == TapStep::TapUid || *fail == TapStep::TapFormat))
    throw TapError(*fail, tap_status_);
  auto t = std::make_shared<TapState>();
  // Cannot be null: the check above ran under the same lock.
  t->dev = find(*default_out_);
  taps_.push_back(t);
  return std::make_unique<VirtualTap>(t, fail, tap_status_, [](std::shared_ptr<TapState>) {});
}

std::vector<DisplayInfo> VirtualHost::active_displays() {
  std::lock_guard l(m_);
  if (!displays_) throw core::Error("display list unavailable");
  return *displays_;
}

}  // namespace audio::platform
