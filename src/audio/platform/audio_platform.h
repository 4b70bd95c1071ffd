// The audio platform layer: hosts, devices, input streams, the default-output listener, the
// system-audio tap and the display list. Backends: PulseAudio (the real one) and a virtual host
// for tests. Callbacks run on the backend's own threads and must not block.
#pragma once

#include "core/error.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace audio::platform {

enum class SampleFormat { I16, U16, F32, Other };
const char* sample_format_name(SampleFormat f);

struct StreamConfig {
  std::uint32_t sample_rate = 48000;
  std::uint16_t channels = 1;
  SampleFormat format = SampleFormat::F32;
};

// One device callback's interleaved samples (`samples` counts every channel's samples).
struct InputData {
  SampleFormat format = SampleFormat::F32;
  const void* data = nullptr;
  std::size_t samples = 0;
};

using DataCallback = std::function<void(const InputData&)>;
// Called with the error's description, after the stream has stopped when the device went away.
using ErrorCallback = std::function<void(const std::string&)>;

// A running or paused input stream. Destroying it stops it; no callback runs after the destructor
// has returned.
class InputStream {
 public:
  virtual ~InputStream() = default;
  // Starts delivering data; throws core::Error.
  virtual void play() = 0;
};

class Device {
 public:
  virtual ~Device() = default;
  // The device's name; empty when it cannot be read.
  virtual std::optional<std::string> name() const = 0;
  virtual std::string uid() const = 0;
  virtual bool supports_input() const = 0;
  virtual bool supports_output() const = 0;
  // Throws core::Error when the device offers no input configuration.
  virtual StreamConfig default_input_config() const = 0;
  // Throws core::Error.
  virtual std::unique_ptr<InputStream> build_input_stream(const StreamConfig& config, DataCallback data,
                                                          ErrorCallback error) = 0;
};

// The steps of preparing and starting a system-audio tap, for failure reports.
enum class TapStep { DefaultOutput, OutputUid, CreateTap, TapUid, TapFormat, CreateAggregate, StartDevice };

class TapError : public core::Error {
 public:
  TapError(TapStep step, const std::string& status) : core::Error(status), step(step), status(status) {}
  TapStep step;
  std::string status;
};

// One tap callback's interleaved float frames at the tap's current rate.
struct TapData {
  const float* data = nullptr;
  std::size_t frames = 0;
  unsigned channels = 0;
  std::uint32_t sample_rate = 0;
};
using TapCallback = std::function<void(const TapData&)>;

// A prepared capture of the whole system output. Destroying it stops and releases everything; no
// callback runs after the destructor has returned.
class SystemTap {
 public:
  virtual ~SystemTap() = default;
  virtual std::string output_uid() const = 0;
  virtual std::string output_name() const = 0;
  virtual std::uint32_t output_sample_rate() const = 0;
  virtual std::uint32_t sample_rate() const = 0;
  virtual unsigned channels() const = 0;
  // Starts the tap; throws TapError (CreateAggregate or StartDevice).
  virtual void start(TapCallback cb) = 0;
};

struct OutputInfo {
  std::uint32_t id = 0;
  std::optional<std::string> name;
};

struct DisplayInfo {
  std::string name;
  bool builtin = false;
};

class Host {
 public:
  virtual ~Host() = default;
  // Every device in the host's order; throws core::Error when the host cannot list them.
  virtual std::vector<std::shared_ptr<Device>> devices() = 0;
  // Null when there is none.
  virtual std::shared_ptr<Device> default_input_device() = 0;
  virtual std::shared_ptr<Device> default_output_device() = 0;
  // UIDs of the default devices; "unknown" on every failure. Cheap, never blocks on the server.
  virtual std::string default_input_uid() = 0;
  virtual std::string default_output_uid() = 0;
  // Id and name of the default output device; empty when there is none.
  virtual std::optional<OutputInfo> default_output_info() = 0;
  // Registers `fn` for every change of the default output device. Returns a status: 0 on success
  // with `id` set.
  virtual int add_default_output_listener(std::function<void()> fn, std::uint64_t& id) = 0;
  virtual void remove_default_output_listener(std::uint64_t id) = 0;
  // Prepares a tap of the default output; throws TapError.
  virtual std::unique_ptr<SystemTap> create_tap() = 0;
  // The active displays; throws core::Error when they cannot be listed.
  virtual std::vector<DisplayInfo> active_displays() = 0;
};

// The process-wide host: the one installed by `set_default_host`, else PulseAudio.
std::shared_ptr<Host> default_host();
void set_default_host(std::shared_ptr<Host> host);

// The PulseAudio host on the server of the environment (PULSE_SERVER or the user's).
std::shared_ptr<Host> make_pulse_host();

// Active displays from the kernel's DRM connectors under `drm_dir`; eDP, LVDS and DSI panels
// count as built in. Throws core::Error when the folder cannot be read.
std::vector<DisplayInfo> read_drm_displays(const std::string& drm_dir = "/sys/class/drm");

}  // namespace audio::platform
