// The recording session: the state machine the core drives (idle, running_active,
// running_paused) and its context, which sets a recording up and tears it down.
#pragma once

// The teardown gives the mixer 2 s, then aborts it, and does not wait for the streaming client:
// once its queues are closed the client sends the rest of the audio and the end of the stream and
// reads the service's answers to it for up to 10 s (`TeardownLimits::client_finish`, then it is
// aborted), writing those final lines to its own recording's row (the id it read at its start)
// after `stop_recording` has answered. The model cache is cleared once that client ends, so a
// recording started meanwhile shares the loaded model. The stop task finishes the row, then waits
// for that client (`SessionMachine::final_results`) before its checkpoint; quitting waits up to 3 s
// for every stop task still running and logs a warning when one is not done.

#include "audio/blocks/blocks.h"
#include "core/app.h"
#include "runtime/runtime.h"
#include "runtime/sync.h"
#include "state/session_machine.h"

#include <optional>
#include <string>
#include <thread>

namespace audio::fsm {

// The teardown's waits; the defaults are the product's.
struct TeardownLimits {
  runtime::Duration settle = std::chrono::milliseconds(100);
  runtime::Duration capture_join = std::chrono::seconds(5);
  runtime::Duration tasks_grace = std::chrono::seconds(2);
  runtime::Duration tasks_abort = std::chrono::milliseconds(500);
  runtime::Duration save = std::chrono::seconds(5);
  runtime::Duration release = std::chrono::milliseconds(500);
  // How long the streaming client may still take the last results of the audio it sent once the
  // teardown has left it running; then it is aborted. The teardown does not wait for it.
  runtime::Duration client_finish = std::chrono::seconds(10);
};

class AudioSession {
 public:
  explicit AudioSession(core::AppHandle app, TeardownLimits limits = {});
  ~AudioSession();

  // Sets up a recording; false when nothing could be started (a capture thread is still held or
  // cannot be created). `transcript` goes to the recording's streaming client.
  runtime::Awaitable<bool> setup_resources(std::string session_id, std::optional<std::string> mic_device,
                                           std::optional<std::string> speaker_device, bool mic_muted,
                                           bool speaker_muted, state::TranscriptSink transcript = {});
  runtime::Awaitable<void> teardown_resources();

  void set_paused(bool p);
  void set_mic_muted(bool m);
  void set_speaker_muted(bool m);
  const std::optional<std::string>& session_id() const { return session_id_; }
  // Why the latest recording's audio is not whole: its saving failed, or, failing that, the
  // program did not run for a while and the sound server kept only part of that time.
  std::optional<state::SaveFailure> save_failure() const;
  // The latest stopped recording's streaming client while the teardown left it taking its last
  // results; an empty handle when none was left running.
  runtime::Task finishing_client() const { return finishing_client_; }

 private:
  struct CaptureThread {
    std::thread thread;
    std::shared_ptr<runtime::Event> done;
    std::shared_ptr<std::atomic<bool>> panicked;
  };

  core::AppHandle app_;
  TeardownLimits limits_;
  std::optional<std::string> session_id_;
  std::optional<runtime::TimePoint> start_;
  blocks::Flag shutting_down_;
  blocks::Flag is_recording_;
  std::optional<blocks::AudioChannels> channels_;
  runtime::Awaitable<void> end_tasks();
  runtime::Awaitable<void> end_save_task();

  std::unique_ptr<runtime::TaskSet> tasks_;
  std::optional<runtime::Task> client_task_;
  runtime::Task finishing_client_;
  std::optional<runtime::Task> save_task_;
  runtime::Shared<std::string> save_failure_;
  // The latest recording's save failure; replaced at the next setup.
  runtime::Shared<std::optional<state::SaveFailure>> save_outcome_;
  // The latest recording's missing time, as a failure to tell.
  runtime::Shared<std::optional<state::SaveFailure>> gap_;
  std::optional<runtime::WatchSender<bool>> mic_muted_, speaker_muted_, paused_;
  std::optional<CaptureThread> audio_thread_;
};

class AudioSessionMachine : public state::SessionMachine {
 public:
  explicit AudioSessionMachine(core::AppHandle app, TeardownLimits limits = {});
  runtime::Awaitable<void> handle(state::SessionEvent event) override;
  state::SessionState state() const override { return state_; }
  std::optional<state::SaveFailure> save_failure() const override { return session_.save_failure(); }
  runtime::Task final_results() const override { return session_.finishing_client(); }

 private:
  core::AppHandle app_;
  AudioSession session_;
  state::SessionState state_ = state::SessionState::Idle;
};

// The factory the application's setup uses.
std::unique_ptr<state::SessionMachine> make_session_machine(const core::AppHandle& app);

// The debug rendering of an event for the log.
std::string describe(const state::SessionEvent& e);

}  // namespace audio::fsm
