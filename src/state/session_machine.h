// The recording-session machine as the application core drives it: the events the core sends,
// the machine's states, and the interface the audio session implements. It stands on the runtime
// alone, so the state and the audio session both include it without including each other.
#pragma once

#include "runtime/runtime.h"
#include "runtime/sync.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace core {
class App;
}

namespace state {

// What a recording's streaming client needs of the application, handed over with Start so that
// the client never reaches the state or the database itself.
struct TranscriptSink {
  // The current recording's id; none once it stopped. Read once at the client's start as its
  // session id (every recognised line goes to that recording, also after it stopped), and before
  // every connection attempt and back-off slice to see whether the recording still runs. An empty
  // cell tracks no recording: every check passes, the session id is none and no line is appended.
  runtime::Shared<std::optional<std::string>> current_recording_id;
  // Appends one labelled line ("[Mic] hello") to the transcript of recording `id`: completes once
  // the line is queued for the database, which writes the lines in order and retries while it is
  // locked, so the client never waits on it. Empty: lines reach only the page.
  std::function<runtime::Awaitable<void>(std::string id, std::string line)> append_line;
  // Completes once the recording's start has finished and tells whether this process runs the
  // transcription service. Empty: it does not.
  std::function<runtime::Awaitable<bool>()> own_service;
};

struct Start {
  std::string session_id;
  std::optional<std::string> mic_device;
  std::optional<std::string> speaker_device;
  bool mic_muted = false;
  bool speaker_muted = false;
  TranscriptSink transcript = {};
};
struct Stop {};
struct Pause {};
struct Resume {};
struct SetMicMuted {
  bool muted = false;
};
struct SetSpeakerMuted {
  bool muted = false;
};

using SessionEvent = std::variant<Start, Stop, Pause, Resume, SetMicMuted, SetSpeakerMuted>;

enum class SessionState { Idle, RunningActive, RunningPaused };

// A recording whose audio could not all be written: why, and how long the mix file it left is.
struct SaveFailure {
  std::string error;
  double saved_seconds = 0;
};

// Every event is handed over with the state's mutex held, and `handle` completes once the
// machine has handled it.
class SessionMachine {
 public:
  virtual ~SessionMachine() = default;
  virtual runtime::Awaitable<void> handle(SessionEvent event) = 0;
  virtual SessionState state() const = 0;
  // The save failure of the latest recording: known from the moment it happens until the next
  // start, so a stop can finish the row with what was kept.
  virtual std::optional<SaveFailure> save_failure() const { return std::nullopt; }
  // The latest stopped recording's streaming client while it still takes the last results of its
  // audio after the teardown (the stop answers without waiting for them); an empty handle when
  // nothing is left running.
  virtual runtime::Task final_results() const { return {}; }
};

using SessionMachineFactory = std::function<std::unique_ptr<SessionMachine>(const std::shared_ptr<core::App>&)>;

}  // namespace state
