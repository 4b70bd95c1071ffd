/*
 * Turns blocks of system audio from a tap into single samples for a reader. The tap callback
 * pushes the first channel into a ring in a context shared with the stream and wakes the reader.
 * Polling drains that ring and, when it is empty, re-arms the wake-up that the timed read waits
 * on. Repeated overflow ends the stream, but samples already queued are still handed out first.
 */
#include "audio/speaker/speaker_input.h"

#include "core/log.h"

#include <vector>

namespace audio::speaker {

namespace {
const auto& log() { return core::module_logger<"audio::speaker">(); }
}  // namespace

void process_audio_data(Ctx& ctx, std::span<const float> samples) {
  const std::size_t pushed = ctx.ring.push_some(samples.data(), samples.size());
  if (pushed < samples.size()) {
    // fetch_add returns the count before this call, so ten short pushes in a row are tolerated and
    // the eleventh terminates. One push that fits entirely starts the count again.
    if (ctx.overflows.fetch_add(1) >= 10) {
      ctx.should_terminate = true;
      return;
    }
  } else {
    ctx.overflows = 0;
  }
  if (pushed == 0) return;
  {
    std::lock_guard l(ctx.waker.m);
    if (ctx.waker.notified) return;
    ctx.waker.notified = true;
  }
  ctx.waker.cv.notify_all();
}

SpeakerInput SpeakerInput::create(platform::Host& host) {
  try {
    return SpeakerInput(host.create_tap());
  } catch (const platform::TapError& e) {
    throw core::Error(e.status);
  }
}

SpeakerInput SpeakerInput::create() { return create(*platform::default_host()); }

SpeakerStream SpeakerInput::stream() && {
  auto ctx = std::make_shared<Ctx>(tap_->sample_rate());
  log()->info("sample_rate init: {}", tap_->sample_rate());
  std::vector<float> ch0;
  try {
    tap_->start([ctx, ch0](const platform::TapData& d) mutable {
      if (d.sample_rate != ctx->rate.load()) {
        log()->info("sample_rate changed: {} -> {}", ctx->rate.load(), d.sample_rate);
        ctx->rate = d.sample_rate;
      }
      // Only the first channel goes to the ring.
      ch0.resize(d.frames);
      // Samples are interleaved: with two channels, frames 0, 1 and 2 come from indices 0, 2 and
      // 4.
      for (std::size_t i = 0; i < d.frames; ++i) ch0[i] = d.data[i * d.channels];
      process_audio_data(*ctx, ch0);
    });
  } catch (const platform::TapError& e) {
    tap_.reset();
    throw core::Error(e.status);
  }
  return SpeakerStream(std::move(tap_), ctx);
}

SpeakerStream::SpeakerStream(std::unique_ptr<platform::SystemTap> tap, std::shared_ptr<Ctx> ctx)
    : ctx_(std::move(ctx)), tap_(std::move(tap)) {}

SpeakerStream::~SpeakerStream() {
  // A moved-from stream has no context left to flag.
  if (ctx_) ctx_->should_terminate = true;
  tap_.reset();  // stops the callback before the context can go
}

SpeakerStream::Poll SpeakerStream::poll(float& out) {
  if (auto s = ctx_->ring.pop()) {
    out = *s;
    return Poll::Sample;
  }
  if (!ctx_->should_terminate) {
    std::lock_guard l(ctx_->waker.m);
    ctx_->waker.notified = false;
    return Poll::Pending;
  }
  log()->warn("should_terminate");
  // The callback may have pushed between the first pop and the flag check, so look once more
  // before reporting the end.
  if (auto s = ctx_->ring.pop()) {
    out = *s;
    return Poll::Sample;
  }
  return Poll::Ended;
}

std::optional<float> SpeakerStream::next_for(runtime::Duration limit) {
  const auto deadline = runtime::Clock::now() + limit;
  for (;;) {
    float v;
    switch (poll(v)) {
      case Poll::Sample:
        return v;
      case Poll::Ended:
        return std::nullopt;
      case Poll::Pending:
        break;
    }
    // Without a wake-up, a 120 ms limit is waited as roughly 50, 50 and 20 ms, polling in between.
    std::unique_lock l(ctx_->waker.m);
    // Bounded waits also notice `should_terminate`, which is raised without a wake-up.
    if (!ctx_->waker.cv.wait_until(l, std::min(deadline, runtime::Clock::now() + std::chrono::milliseconds(50)),
                                   [&] { return ctx_->waker.notified; }) &&
        runtime::Clock::now() >= deadline)
      return std::nullopt;
  }
}

bool SpeakerStream::ended() const { return ctx_->should_terminate && ctx_->ring.empty(); }

}  // namespace audio::speaker
