/*
 * Offers audio blocks to bounded queues without waiting, and turns the process-wide drop counters
 * into one line of text. A refused block raises the counter the caller passed in. The report
 * clears the counters, which also restarts the rhythm of the warnings.
 */
#include "audio/blocks/blocks.h"

#include "audio/blocks/drops.h"
#include "core/log.h"

#include <fmt/format.h>

namespace audio::blocks {

namespace {
// Logs under the recording session's name, like the rest of the recording's audio path.
const auto& log() { return core::module_logger<"audio::fsm">(); }
}  // namespace

void offer_or_count(BlockSender& to, Block b, std::atomic<std::uint64_t>& dropped, const char* what) {
  if (to.try_send(std::move(b)) == runtime::SendResult::Sent) return;
  const auto n = dropped.fetch_add(1);
  // `n` is the count before this drop, so the drops numbered 1, 101 and 201 warn.
  if (n % 100 == 0) log()->warn("[MIX] {} queue full, dropped {} frames", what, n);
}

std::optional<std::string> take_drop_report() {
  const auto mic = DROPPED_MIC.load(), spk = DROPPED_SPK.load(), save = DROPPED_SAVE_MIXED.load(),
             pm = DROPPED_PROCESS_MIC.load(), ps = DROPPED_PROCESS_SPEAKER.load();
  // The copies above keep the values for the text, which is built after the counters are cleared.
  if (mic == 0 && spk == 0 && save == 0 && pm == 0 && ps == 0) return std::nullopt;
  DROPPED_MIC = 0;
  DROPPED_SPK = 0;
  DROPPED_SAVE_MIXED = 0;
  DROPPED_PROCESS_MIC = 0;
  DROPPED_PROCESS_SPEAKER = 0;
  return fmt::format("[AUDIO] Dropped frames in last 5s: mic={} spk={} save={} proc_mic={} proc_spk={}", mic, spk, save,
                     pm, ps);
}

}  // namespace audio::blocks
