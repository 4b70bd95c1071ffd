#include "audio/capture/consumer.h"
#include "audio/capture/log.h"

#include "audio/capture/consumer_dsp.h"
#include "audio/capture/system_audio.h"
#include "audio/system_audio/resampler48k.h"
#include "core/log.h"

#include <cmath>
#include <functional>

namespace audio::capture {

namespace {

// Sends a chunk on the mixer's speaker channel, waiting while it is full for as long as `go_on`
// holds (looked at every 100 ms); whether it went.
runtime::Awaitable<bool> send_waiting(blocks::BlockSender& speaker, std::vector<float> chunk,
                                      const std::function<bool()>& go_on) {
  using namespace std::chrono;
  runtime::SendResult r;
  while ((r = co_await speaker.send_until(chunk, steady_clock::now() + milliseconds(100))) ==
             runtime::SendResult::Full &&
         go_on()) {
  }
  co_return r == runtime::SendResult::Sent;
}

}  // namespace

runtime::Awaitable<void> run_capture_once(core::AppHandle app, blocks::Flag is_recording, blocks::Flag restart,
                                          system_audio::RingReader reader, blocks::BlockSender speaker) {
  using namespace std::chrono;
  using namespace run_capture_once_counters;
  std::optional<system_audio::Resampler48k> rs;
  ChunkBuilder chunks;
  Gate gate;
  const bool info = log()->should_log(spdlog::level::info);
  auto stats_at = steady_clock::now();
  // After the stop the producer queues what the tap captured until then and ends: that is taken
  // and sent too, within a bound.
  bool draining = false;
  auto drain_until = steady_clock::now();
  const std::function<bool()> go_on = [&] {
    return !restart->load() && (draining ? steady_clock::now() < drain_until : is_recording->load());
  };
  // Level control, limiter and gate of one 48 kHz block; the chunk when it is complete.
  auto process = [&](Block512& out) {
    level_and_limit(out);
    std::optional<std::string> line;
    gate.decide(out, info ? &line : nullptr);
    if (line) log()->debug("{}", *line);
    return chunks.append(out);
  };
  for (;;) {
    if (duration<float>(steady_clock::now() - stats_at).count() >= 1.0f) {
      log()->debug("[SPEAKER] stats: backend=Tap sr_in={} ch_in={} cb/s={} pushed/s={} popped/s={} out48/s={}",
                   LAST_SR_IN.load(), LAST_CH_IN.load(), TAP_CB_CT.exchange(0), TAP_BLK_PUSH_CT.exchange(0),
                   POP_CT.exchange(0), OUT48_CT.exchange(0));
      stats_at = steady_clock::now();
    }
    if (restart->load()) break;
    if (!draining && !is_recording->load()) {
      draining = true;
      drain_until = steady_clock::now() + kStopDrainLimit + milliseconds(500);
    }
    if (draining && steady_clock::now() >= drain_until) break;
    // Wakes for each batch of blocks; the flags are checked on every turn and at least every
    // 250 ms. The bound is longer than the record stream's 100 ms fragments, so that it does not
    // race the next batch and wake the thread twice per fragment.
    system_audio::AudioBlock block;
    const auto got = co_await reader.pop_for(block, draining ? milliseconds(20) : milliseconds(250));
    if (got == runtime::RecvStatus::Closed) {
      // A producer that ended for the flags ends this loop at once; one that failed leaves it
      // looking at the flags, which have no signal to wait on, every 100 ms.
      if (draining) break;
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
      auto chunk = process(*out);
      if (!chunk) continue;
      if (co_await send_waiting(speaker, std::move(*chunk), go_on)) OUT48_CT.fetch_add(1);
    }
  }
  if (draining) {
    // The resampler holds back up to a block of input; silence pushes what it holds through.
    if (rs && rs->buffered() > 0) {
      const auto held = static_cast<float>(rs->buffered());
      const auto blocks_held =
          static_cast<std::size_t>(std::ceil(held / (static_cast<float>(rs->in_rate()) / 48000.0f) / 512.0f));
      rs->push(std::vector<float>(rs->need() + rs->buffered(), 0.0f));
      for (std::size_t i = 0; i < blocks_held; ++i)
        if (auto out = rs->pop_block())
          if (auto chunk = process(*out)) co_await send_waiting(speaker, std::move(*chunk), go_on);
    }
    if (auto rest = chunks.take_rest()) co_await send_waiting(speaker, std::move(*rest), go_on);
  }
  app->emit("system-audio-consumer-stopped", nullptr);
}

}  // namespace audio::capture
