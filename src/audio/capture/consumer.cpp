#include "audio/capture/consumer.h"
#include "audio/capture/log.h"

#include "audio/capture/consumer_dsp.h"
#include "audio/capture/system_audio.h"
#include "audio/system_audio/resampler48k.h"
#include "core/log.h"

namespace audio::capture {

runtime::Awaitable<void> run_capture_once(core::AppHandle app, blocks::Flag is_recording, blocks::Flag restart,
                                          system_audio::RingReader reader, blocks::BlockSender speaker) {
  using namespace std::chrono;
  using namespace run_capture_once_counters;
  std::optional<system_audio::Resampler48k> rs;
  ChunkBuilder chunks;
  Gate gate;
  const bool info = log()->should_log(spdlog::level::info);
  auto stats_at = steady_clock::now();
  for (;;) {
    if (duration<float>(steady_clock::now() - stats_at).count() >= 1.0f) {
      log()->debug("[SPEAKER] stats: backend=Tap sr_in={} ch_in={} cb/s={} pushed/s={} popped/s={} out48/s={}",
                   LAST_SR_IN.load(), LAST_CH_IN.load(), TAP_CB_CT.exchange(0), TAP_BLK_PUSH_CT.exchange(0),
                   POP_CT.exchange(0), OUT48_CT.exchange(0));
      stats_at = steady_clock::now();
    }
    if (!is_recording->load() || restart->load()) break;
    // Wakes for each batch of blocks; the flags are checked on every turn and at least every
    // 250 ms. The bound is longer than the record stream's 100 ms fragments, so that it does not
    // race the next batch and wake the thread twice per fragment.
    system_audio::AudioBlock block;
    const auto got = co_await reader.pop_for(block, milliseconds(250));
    if (got == runtime::RecvStatus::Closed) {
      // A producer that ended for the flags ends this loop at once; one that failed leaves it
      // looking at the flags, which have no signal to wait on, every 100 ms.
      if (!is_recording->load() || restart->load()) continue;
      co_await runtime::sleep_for(milliseconds(100));
    }
    if (got != runtime::RecvStatus::Item) continue;
    auto* blk = &block;
    POP_CT.fetch_add(1);
    if (blk->sample_rate == 0) continue;  // cannot be resampled; dropped
    if (!rs)
      rs.emplace(blk->sample_rate);
    else if (blk->sample_rate != rs->in_rate())
      rs->reset(blk->sample_rate);
    rs->push(blk->samples);
    while (auto out = rs->pop_block()) {
      level_and_limit(*out);
      std::optional<std::string> line;
      gate.decide(*out, info ? &line : nullptr);
      if (line) log()->debug("{}", *line);
      auto chunk = chunks.append(*out);
      if (!chunk) continue;
      // A full mixer channel is waited on; the flags are still checked every 100 ms.
      runtime::SendResult r;
      while ((r = co_await speaker.send_until(*chunk, steady_clock::now() + milliseconds(100))) ==
                 runtime::SendResult::Full &&
             is_recording->load() && !restart->load()) {
      }
      if (r == runtime::SendResult::Sent) OUT48_CT.fetch_add(1);
    }
  }
  app->emit("system-audio-consumer-stopped", nullptr);
}

}  // namespace audio::capture
