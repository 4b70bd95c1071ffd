// The streaming transcription client of a recording session: carries the session's microphone and
// system audio (48 kHz blocks) to the local transcription service as 16 kHz half-second frames and
// its results back to the page ("transcript") and into the recording's transcript.
#pragma once

#include "core/app.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "state/session_machine.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace audio::transcription_client {

inline constexpr const char* kDefaultTranscribeUrl = "ws://127.0.0.1:8765/transcribe";

struct TranscriptionClientOptions {
  // Replaces the address from TRANSCRIBE_WS_URL / the default.
  std::optional<std::string> url;
  // The back-off sleep, one slice at a time (tests inject their own clock).
  std::function<runtime::Awaitable<void>(std::chrono::milliseconds)> sleep;
  // How long results are still read after the end-of-stream message.
  std::chrono::milliseconds final_results_wait{10000};
};

// Runs until the recording is no longer current or both queues are closed and everything was
// sent; never fails. Tolerates being aborted at any wait. The application handle only emits
// "transcript"; what the client needs of the recording comes through `transcript`.
runtime::Awaitable<void> connect_to_transcription_server(core::AppHandle app,
                                                         runtime::Receiver<std::vector<float>> process_mic_rx,
                                                         runtime::Receiver<std::vector<float>> process_speaker_rx,
                                                         state::TranscriptSink transcript = {},
                                                         TranscriptionClientOptions options = {});

// The transcript label of a result's source: "mic" → "Mic", "speaker" → "System", else "Mixed".
std::string source_label(const std::optional<std::string>& source);

}  // namespace audio::transcription_client
