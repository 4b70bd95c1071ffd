// The recording's save task: the mixed audio into the recording's two WAV files.
#pragma once

// The files reach the disk as they are written: the recording's folder is synced once its files
// exist, both files every 2 s in the background (a thread of the files pool, through descriptors of
// their own, one sync at a time) and at the end before the task returns, so the teardown (and the
// row the stop then finishes from the files) comes after the audio is on the disk.
// A full disk does not end the task: both files are cut to the whole 960-sample blocks that both
// hold and saving goes on at their end once the file system has room again (looked at every second
// of audio). Files deleted or moved away (looked at every 32 blocks) and any other failure end
// saving (`audio::wav::cut_to_common_blocks` on what is left at the paths). The bar shows each, the
// dashboard asks for no rating. The machine keeps the failure from the moment it happens
// (`SessionMachine::save_failure`, its kept length updated as saving goes on) so that the stop
// stores a notice (`db/notices.h`, table `recording_notices`: why, kept and recorded seconds) that
// the recording's view reads with `get_recording_notice`.

#include "audio/blocks/blocks.h"
#include "core/app.h"
#include "runtime/runtime.h"
#include "runtime/sync.h"
#include "state/session_machine.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace audio::wav {

struct SaveOptions {
  // Caps each file's data size (0: what a WAV header can describe).
  std::uint64_t wav_data_limit = 0;
  // Longest time the files' data stays only in the system's cache while recording: a power cut
  // loses at most this much (and what the disk takes to write it).
  runtime::Duration sync_period = std::chrono::seconds(2);
  // On a full disk, the room the file system must have again before saving goes on.
  std::uint64_t resume_room = 1u << 20;
  // On a full disk, the audio received between two looks for room, in 960-sample blocks.
  std::uint64_t blocks_between_looks = 50;
  // Where the failure is kept from the moment it happens (and its kept length as it grows), so
  // that a stop that cannot wait for the task still knows it.
  runtime::Shared<std::optional<state::SaveFailure>> failure = {};
};

// Writes "mixed_audio_f32.wav" and "mixed_audio.wav" in the recording's folder until `save_mixed`
// is disconnected. The folder is synced once the files exist, the files every `sync_period` (in the
// background) and at the end before the task returns, so what it returns is on the disk.
// - A full disk: both files are cut to the whole blocks they share, the page gets
//   "recording-save-failed" {"recordingId", "error", "savedSeconds", "waitingForRoom": true}, the
//   audio that follows is counted as lost, and once the disk has room again saving goes on at the
//   files' end with "recording-save-resumed" {"recordingId", "savedSeconds", "lostSeconds"}.
// - Files deleted or moved away, or any other failure: saving ends there ("recording-save-failed"
//   with "waitingForRoom" false and the seconds still in the files at their paths).
// At the end "recording-audio-ready" tells that the closed files hold audio. The result is the
// failure, if any happened, with the seconds the files kept in the end.
runtime::Awaitable<std::optional<state::SaveFailure>> save_audio_to_wav(blocks::BlockReceiver save_mixed,
                                                                        std::string session_id,
                                                                        std::filesystem::path app_data,
                                                                        core::AppHandle app, SaveOptions opts = {});

}  // namespace audio::wav
