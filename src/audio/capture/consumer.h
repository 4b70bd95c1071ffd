// The system-audio consumer: the tap's mono samples, cut into 512-sample blocks at the tap's rate,
// brought to 48 kHz, levelled and limited, and gathered into 0.35 s chunks for the mixer. It runs
// in the tap's own callback, so that a fragment of system audio reaches the mixer without waking
// another thread on the way.
#pragma once

#include "audio/blocks/blocks.h"
#include "audio/capture/consumer_dsp.h"
#include "audio/system_audio/resampler48k.h"
#include "runtime/runtime.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace audio::capture {

namespace speaker_chunks_counters {
inline std::atomic<std::uint64_t> POP_CT{0};
inline std::atomic<std::uint64_t> OUT48_CT{0};
}  // namespace speaker_chunks_counters

class SpeakerChunks {
 public:
  explicit SpeakerChunks(blocks::BlockSender speaker);

  // Takes samples captured at `rate` (ignored when 0: they cannot be resampled) and sends each
  // chunk finished on the way without waiting: one the mixer's full queue refuses is dropped and
  // counted. Returns the 512-sample blocks cut.
  std::size_t take(std::span<const float> samples, std::uint32_t rate);

  // At the stop: the last short block padded with silence, what the resampler still holds pushed
  // through with silence, and the chunk begun, each sent once the mixer has room, until `deadline`.
  void finish(runtime::TimePoint deadline);

 private:
  // One 512-sample block at `rate`; each finished chunk goes to `send`.
  template <class Send>
  void block(std::span<const float> samples, std::uint32_t rate, Send&& send);
  std::optional<std::vector<float>> process(Block512& out);

  blocks::BlockSender speaker_;
  std::vector<float> partial_;
  std::uint32_t rate_ = 0;
  std::optional<system_audio::Resampler48k> rs_;
  ChunkBuilder chunks_;
  Gate gate_;
  bool info_ = false;
};

}  // namespace audio::capture
