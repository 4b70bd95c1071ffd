// The simpler system-audio capture used by the permission probes: prepare a tap of the default
// output (which is what asks the user for access), optionally start it and read single samples.
#pragma once

#include "audio/platform/audio_platform.h"
#include "audio/system_audio/ring.h"
#include "runtime/runtime.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

namespace audio::speaker {

// The waker shared by a tap callback and the reader of its samples: the reader arms it before it
// waits, the callback wakes it at most once per arming.
struct WakerState {
  std::mutex m;
  std::condition_variable cv;
  bool notified = false;
};

inline constexpr std::size_t kSpeakerRingSamples = 131072;

// What the tap callback works on.
struct Ctx {
  explicit Ctx(std::uint32_t rate) : ring(kSpeakerRingSamples), rate(rate) {}
  system_audio::SpscRing<float> ring;
  WakerState waker;
  std::atomic<std::uint32_t> rate;
  std::atomic<std::uint32_t> overflows{0};
  std::atomic<bool> should_terminate{false};
};

// Pushes one channel of samples and wakes the reader; after more than ten consecutive calls that
// did not fit, raises `should_terminate` instead.
void process_audio_data(Ctx& ctx, std::span<const float> samples);

class SpeakerStream {
 public:
  enum class Poll { Sample, Pending, Ended };
  SpeakerStream(std::unique_ptr<platform::SystemTap> tap, std::shared_ptr<Ctx> ctx);
  ~SpeakerStream();
  SpeakerStream(SpeakerStream&&) noexcept = default;

  Poll poll(float& out);
  // The next sample, waiting at most `limit`; empty on timeout or at the end.
  std::optional<float> next_for(runtime::Duration limit);
  bool ended() const;

 private:
  std::shared_ptr<Ctx> ctx_;
  std::unique_ptr<platform::SystemTap> tap_;
};

class SpeakerInput {
 public:
  // Prepares a tap of the default output; throws core::Error with the platform's status text.
  static SpeakerInput create(platform::Host& host);
  static SpeakerInput create();
  // Starts the tap; throws core::Error after releasing it when it cannot start.
  SpeakerStream stream() &&;

 private:
  explicit SpeakerInput(std::unique_ptr<platform::SystemTap> tap) : tap_(std::move(tap)) {}
  std::unique_ptr<platform::SystemTap> tap_;
};

}  // namespace audio::speaker
