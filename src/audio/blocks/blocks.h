// The audio blocks and channels of one recording, and the flags its threads end on.
#pragma once

#include "runtime/channel.h"

#include <atomic>
#include <memory>
#include <vector>

namespace audio::blocks {

using Block = std::vector<float>;
using BlockSender = runtime::Sender<Block>;
using BlockReceiver = runtime::Receiver<Block>;
using Flag = std::shared_ptr<std::atomic<bool>>;

inline constexpr std::size_t kChannelCapacity = 200;
// The microphone's channel holds more: a microphone at 48 kHz sends to it from the sound server's
// thread, and after the program did not run for a while the sound server hands over what it kept
// (up to about 20 s) in a burst, faster than the mixer wakes; the channel holds such a burst whole.
inline constexpr std::size_t kMicChannelCapacity = kChannelCapacity + 512;

// The five bounded channels of a recording, as sender and receiver pairs.
struct AudioChannels {
  std::pair<BlockSender, BlockReceiver> mic, speaker, save_mixed, process_mic, process_speaker;
  static AudioChannels create() {
    return {runtime::channel<Block>(kMicChannelCapacity), runtime::channel<Block>(kChannelCapacity),
            runtime::channel<Block>(kChannelCapacity), runtime::channel<Block>(kChannelCapacity),
            runtime::channel<Block>(kChannelCapacity)};
  }
};

// Offers a block without waiting; a refused block is counted in `dropped` and warned about on the
// first drop after a report and every 100th.
void offer_or_count(BlockSender& to, Block b, std::atomic<std::uint64_t>& dropped, const char* what);

}  // namespace audio::blocks
