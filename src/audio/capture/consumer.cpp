/*
 * Turns captured samples into levelled 48 kHz chunks on the caller's thread. Input gathers until
 * 512 samples are there, each such block goes through the resampler, and what comes out is
 * levelled and appended to the growing chunk. State carries over from one take() to the next, so
 * finish() belongs after the last of them.
 */
#include "audio/capture/consumer.h"
#include "audio/capture/log.h"

#include "audio/blocks/drops.h"
#include "core/log.h"

#include <cmath>

namespace audio::capture {

using namespace speaker_chunks_counters;

SpeakerChunks::SpeakerChunks(blocks::BlockSender speaker)
    : speaker_(std::move(speaker)), info_(log()->should_log(spdlog::level::info)) {
  partial_.reserve(8192);
}

std::optional<std::vector<float>> SpeakerChunks::process(Block512& out) {
  level_and_limit(out);
  std::optional<std::string> line;
  gate_.decide(out, info_ ? &line : nullptr);
  if (line) log()->debug("{}", *line);
  return chunks_.append(out);
}

template <class Send>
void SpeakerChunks::block(std::span<const float> samples, std::uint32_t rate, Send&& send) {
  POP_CT.fetch_add(1);
  if (!rs_)
    rs_.emplace(rate);
  else if (rate != rs_->in_rate())
    rs_->reset(rate);
  rs_->push(samples);
  while (auto out = rs_->pop_block())
    if (auto chunk = process(*out)) send(std::move(*chunk));
}

std::size_t SpeakerChunks::take(std::span<const float> samples, std::uint32_t rate) {
  if (rate == 0) return 0;
  rate_ = rate;
  partial_.insert(partial_.end(), samples.begin(), samples.end());
  auto send = [this](std::vector<float> chunk) {
    blocks::offer_or_count(speaker_, std::move(chunk), blocks::DROPPED_SPK, "speaker");
    OUT48_CT.fetch_add(1);
  };
  constexpr std::size_t n = std::tuple_size_v<Block512>;
  std::size_t off = 0;
  // With 700 samples held, one block is cut, `off` ends at 512 and 188 samples wait for the next
  // call.
  for (; partial_.size() - off >= n; off += n) block(std::span(partial_).subspan(off, n), rate, send);
  partial_.erase(partial_.begin(), partial_.begin() + static_cast<std::ptrdiff_t>(off));
  return off / n;
}

void SpeakerChunks::finish(runtime::TimePoint deadline) {
  auto send = [this, deadline](std::vector<float> chunk) { speaker_.send_blocking_until(chunk, deadline); };
  constexpr std::size_t n = std::tuple_size_v<Block512>;
  if (!partial_.empty() && rate_ != 0) {
    // take() leaves fewer than 512 samples behind, so this only adds silence and cuts nothing off.
    partial_.resize(n, 0.0f);
    block(partial_, rate_, send);
  }
  partial_.clear();
  // The resampler holds back up to a block of input; silence pushes what it holds through.
  if (rs_ && rs_->buffered() > 0) {
    const auto held = static_cast<float>(rs_->buffered());
    // 300 samples held at 24000 Hz make 600 at 48 kHz, so ceil(600 / 512) = 2 blocks are taken.
    // The limit keeps further blocks of pure padding out of the recording.
    const auto blocks_held =
        static_cast<std::size_t>(std::ceil(held / (static_cast<float>(rs_->in_rate()) / 48000.0f) / 512.0f));
    rs_->push(std::vector<float>(rs_->need() + rs_->buffered(), 0.0f));
    for (std::size_t i = 0; i < blocks_held; ++i)
      if (auto out = rs_->pop_block())
        if (auto chunk = process(*out)) send(std::move(*chunk));
  }
  // This comes last because the blocks flushed above still add to the chunk.
  if (auto rest = chunks_.take_rest()) send(std::move(*rest));
}

}  // namespace audio::capture
