// An in-memory audio host for tests: named devices of any format, rate and channel count fed from
// a generator, pumped by hand or by a real-time thread, with scriptable device loss, default
// changes, rate changes, tap failures and silent taps.
#pragma once

#include "audio/platform/audio_platform.h"

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

namespace audio::platform {

// A sample for (frame, channel), nominally in [-1, 1].
using SampleSource = std::function<float(std::uint64_t frame, unsigned channel)>;

// A constant tone generator: sine of `hz` at `rate` with `amplitude`, equal on every channel.
SampleSource sine_source(double hz, std::uint32_t rate, float amplitude);
SampleSource constant_source(float value);

struct VirtualDeviceSpec {
  std::string uid;
  std::optional<std::string> name;  // empty: the name cannot be read
  bool input = true;
  bool output = false;
  StreamConfig config;
  bool has_config = true;
  SampleSource source;  // what the device captures (input) or plays (output, seen by the tap)
};

class VirtualHost : public Host, public std::enable_shared_from_this<VirtualHost> {
 public:
  // With `realtime`, a thread pumps 10 ms of audio every 10 ms.
  static std::shared_ptr<VirtualHost> create(bool realtime = false);
  ~VirtualHost() override;

  void add_device(VirtualDeviceSpec spec);
  // The device goes away: its streams pause and get their error callback.
  void remove_device(const std::string& uid);
  void set_default_input(std::optional<std::string> uid);
  void set_default_output(std::optional<std::string> uid);
  void set_rate(const std::string& uid, std::uint32_t rate);
  void set_source(const std::string& uid, SampleSource src);
  void set_enumeration_fails(bool fails);
  void fail_tap_at(std::optional<TapStep> step, std::string status = "virtual status -1");
  void set_silent_tap(bool silent);
  void set_listener_status(int status);
  void set_displays(std::optional<std::vector<DisplayInfo>> displays);
  // Delivers `d` of audio to every playing stream and started tap, one callback each.
  void pump(std::chrono::milliseconds d);
  // Streams that exist, and taps that exist.
  std::size_t live_streams() const;
  std::size_t live_taps() const;

  std::vector<std::shared_ptr<Device>> devices() override;
  std::shared_ptr<Device> default_input_device() override;
  std::shared_ptr<Device> default_output_device() override;
  std::string default_input_uid() override;
  std::string default_output_uid() override;
  std::optional<OutputInfo> default_output_info() override;
  int add_default_output_listener(std::function<void()> fn, std::uint64_t& id) override;
  void remove_default_output_listener(std::uint64_t id) override;
  std::unique_ptr<SystemTap> create_tap() override;
  std::vector<DisplayInfo> active_displays() override;

  struct Dev;
  struct StreamState;
  struct TapState;

 private:
  VirtualHost() = default;
  std::shared_ptr<Dev> find(const std::string& uid) const;
  void notify_output_listeners();

  mutable std::mutex m_;
  std::vector<std::shared_ptr<Dev>> devs_;
  std::optional<std::string> default_in_, default_out_;
  bool enum_fails_ = false;
  std::optional<TapStep> tap_fail_;
  std::string tap_status_;
  bool silent_tap_ = false;
  int listener_status_ = 0;
  std::optional<std::vector<DisplayInfo>> displays_ = std::vector<DisplayInfo>{};
  std::map<std::uint64_t, std::function<void()>> listeners_;
  std::uint64_t next_listener_ = 1;
  std::vector<std::weak_ptr<StreamState>> streams_;
  std::vector<std::weak_ptr<TapState>> taps_;
  std::jthread pump_thread_;
};

}  // namespace audio::platform
