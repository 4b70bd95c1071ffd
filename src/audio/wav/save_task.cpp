#include "audio/wav/save_task.h"

#include "audio/wav/wav_writer.h"
#include "core/log.h"
#include "core/paths.h"
#include "db/recording_files.h"

namespace audio::wav {

namespace {
// Logs under the recording session's name, like the rest of the recording's audio path.
const auto& log() { return core::module_logger<"audio::fsm">(); }
}  // namespace

runtime::Awaitable<std::optional<state::SaveFailure>> save_audio_to_wav(blocks::BlockReceiver save_mixed,
                                                                        std::string session_id,
                                                                        std::filesystem::path app_data,
                                                                        core::AppHandle app,
                                                                        std::uint64_t wav_data_limit) {
  std::unique_ptr<WavWriter> f32, i16;
  std::optional<state::SaveFailure> failure;
  try {
    const auto dir = core::paths::recording_dir(app_data, session_id);
    core::paths::create_private_dirs(dir);
    f32 = std::make_unique<WavWriter>(dir / db::recording_files::kMixedAudioF32, WavSpec{1, 48000, 32, true},
                                      wav_data_limit);
    log()->info("[SAVE] Opened WAV for writing (float): {}", f32->path().string());
    i16 = std::make_unique<WavWriter>(dir / db::recording_files::kMixedAudio, WavSpec{1, 48000, 16, false},
                                      wav_data_limit);
    log()->info("[SAVE] Opened WAV for writing (pcm16): {}", i16->path().string());
    std::uint64_t samples = 0, blocks = 0;
    bool f32_full = false, i16_full = false;
    // Written half a second at a time: the task wakes once per 24000 samples, or at the end.
    save_mixed.wake_at(24000, [](const blocks::Block& b) { return b.size(); });
    std::vector<float> clamped;
    std::vector<std::int16_t> pcm;
    for (;;) {
      auto b = co_await save_mixed.recv();
      if (!b) break;
      if (b->empty()) continue;
      // Both files take the whole block at once.
      clamped.resize(b->size());
      pcm.resize(b->size());
      for (std::size_t i = 0; i < b->size(); ++i) {
        clamped[i] = clamp_sample((*b)[i]);
        pcm[i] = pcm16_sample(clamped[i]);
      }
      if (f32->is_open() && !f32->write_f32(std::span<const float>(clamped)) && !f32_full) {
        f32_full = true;
        log()->warn("[SAVE] {} reached the largest size a WAV file can describe; closed it", f32->path().string());
      }
      if (i16->is_open() && !i16->write_i16(std::span<const std::int16_t>(pcm)) && !i16_full) {
        i16_full = true;
        log()->warn("[SAVE] {} reached the largest size a WAV file can describe; closed it", i16->path().string());
      }
      samples += b->size();
      if (++blocks % 32 == 0) {
        f32->flush();
        i16->flush();
      }
    }
    f32->close();
    i16->close();
    log()->info("Saved recordings to: float={}, pcm16={} (samples: {}, frames: {})", f32->path().string(),
                i16->path().string(), samples, blocks);
    app->emit("recording-audio-ready", core::json(session_id));
    co_return std::nullopt;
  } catch (const std::exception& e) {
    const auto* sys = dynamic_cast<const boost::system::system_error*>(&e);
    if (sys && sys->code() == asio::error::operation_aborted) {
      // Aborted by the teardown: what was written stays described by the headers.
      if (f32) f32->close_quietly();
      if (i16) i16->close_quietly();
      throw;
    }
    log()->error("Failed to save audio: {}", e.what());
    failure = state::SaveFailure{e.what(), 0};
  }
  if (f32) f32->close_quietly();
  if (i16) i16->close_quietly();
  if (i16) failure->saved_seconds = i16->seconds();
  if (f32 && i16) {
    // The files stopped at different points; both keep the whole blocks they share.
    try {
      failure->saved_seconds = cut_to_common_blocks(f32->path(), i16->path()).value_or(0);
    } catch (const std::exception& e) {
      log()->error("[SAVE] Could not cut the audio files of {} to the same length: {}", session_id, e.what());
    }
  }
  log()->error("[SAVE] Recording {} keeps {:.1f} s of audio; nothing after that is saved", session_id,
               failure->saved_seconds);
  app->emit(
      "recording-save-failed",
      core::json{{"recordingId", session_id}, {"error", failure->error}, {"savedSeconds", failure->saved_seconds}});
  co_return failure;
}

}  // namespace audio::wav
