// What the application core sends to the recording session's state machine.
#pragma once

#include <optional>
#include <string>
#include <variant>

namespace audio::fsm {

struct Start {
  std::string session_id;
  std::optional<std::string> mic_device;
  std::optional<std::string> speaker_device;
  bool mic_muted = false;
  bool speaker_muted = false;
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

}  // namespace audio::fsm
