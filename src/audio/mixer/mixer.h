// The recording's mixer task.
#pragma once

// The mixer keeps with the room: an input that holds more than a second beyond its clock (a sound
// server that stalled and then delivered the stalled time at once) loses its oldest samples down to
// 100 ms, and so does the rest of that stall, which may come over the next wakes and on the other
// input more than a second later, counted in the drop report and logged; when both inputs close it
// mixes what is still buffered, so the files hold everything captured before the stop.
//
// The mixer keeps its 20 ms clock without a 20 ms timer: it wakes when a microphone block arrives
// (about every 100 ms, the record streams' fragment, which the level meter's ten updates a second
// need), when a mute or pause command arrives, or when levels are half a period late; it takes the
// system audio that came meanwhile, mixes the ticks fallen since, each with the flags of its own
// time, and hands each batch on at once. Waking on the microphone's blocks rather than on a timer
// keeps a tick from being mixed just before the microphone audio it needs arrives, which would put
// silence into the mix; for the same reason a tick whose microphone audio is late (a busy machine
// delays the sound server or the capture threads) waits for it, up to kLateMicrophoneWait after
// the microphone's last block. A microphone that delivers nothing for longer is silent in the mix
// until it delivers again, and the clock goes on.
//
// The clock starts with the microphone's first audio, not before: a sound server takes a moment
// (up to about 2 s for a monitor source whose sink renders far ahead) to deliver to a new stream,
// and what it did not deliver is not in any recording of that source, so the file does not begin
// with that stretch as silence; system audio that came before it is cut to the same span. Without a
// microphone (none can be opened, or none delivers within kFirstAudioWait) the clock starts at the
// first audio of either input.
//
// A program stopped for more than a second (SIGSTOP, heavy swapping) skips the ticks it missed:
// the file stays one gapless stretch of captured audio, the stopped time is not in it, and the
// transcript's times, counted in the audio each source was sent, stay the file's positions. What
// the sound server kept for the inputs meanwhile (it arrives within kGapSettle) is written, and the
// time of which it kept nothing is reported (`MixerInputs::on_gap`, from kReportedGapSeconds on).
//
// The mix is the gained sum of the inputs while that stays below full scale; where it would reach
// it, `audio::mixer::MixLimiter` brings the gain down over a 2 ms look-ahead (taken from what the
// inputs already hold beyond the tick) so the peak lands at 0.99, and lets it recover over about 60
// ms: the mix is never clipped.
//
// A reader of the mixer that falls behind (the save task, the streaming client) loses nothing up to
// 30 s: what its full queue refused waits in the mixer and goes as one longer block once there is
// room, so every sample keeps its place in time; the streaming client takes its queues during its
// back-off too, and audio its 10 s buffer drops still advances that source's time.

#include "audio/blocks/blocks.h"
#include "core/app.h"
#include "runtime/runtime.h"
#include "runtime/sync.h"

#include <functional>

namespace audio::mixer {

namespace mix_and_process_audio_counters {
inline std::atomic<std::uint64_t> EMIT_COUNT{0};
}

// How long the mixer waits for the microphone's first audio before it starts its clock without it.
inline constexpr auto kFirstAudioWait = std::chrono::seconds(3);
// How long after the microphone's last block the ticks it has no audio for wait for it.
inline constexpr auto kLateMicrophoneWait = std::chrono::milliseconds(500);
// After the program did not run: how long the audio the sound server kept may take to come, and
// the least missing time that is reported.
inline constexpr auto kGapSettle = std::chrono::seconds(2);
inline constexpr double kReportedGapSeconds = 0.5;

struct MixerInputs {
  blocks::BlockReceiver mic, speaker;
  blocks::BlockSender save_mixed, process_mic, process_speaker;
  runtime::WatchReceiver<bool> mic_muted, speaker_muted, paused;
  // Set once the mixer's clock runs, that is once the recording captures: the start answers then.
  std::shared_ptr<runtime::Event> clock_started = std::make_shared<runtime::Event>();
  // Set by the capture when no microphone can be opened: the clock then starts without waiting.
  std::shared_ptr<runtime::Event> no_microphone = std::make_shared<runtime::Event>();
  // Told of each stretch missing from the recording because the program did not run: how long it
  // did not run, the recording's missing time so far and the mixed audio so far (seconds).
  std::function<void(double stopped_seconds, double missing_seconds, double saved_seconds)> on_gap = {};
};

// Mixes one block per 20 ms tick of its clock until both inputs are disconnected. It wakes when
// audio or a mute or pause command arrives (or when levels are due without audio) and mixes the
// ticks that have fallen since, each with the flags that held at its own time.
runtime::Awaitable<void> mix_and_process_audio(MixerInputs io, core::AppHandle app, runtime::TimePoint start,
                                               runtime::Duration tick = std::chrono::milliseconds(20));

}  // namespace audio::mixer
