#include "audio/fsm/session.h"
#include "audio/capture/mic_capture.h"
#include "audio/capture/wake.h"
#include "audio/mixer/mixer.h"
#include "audio/routes/watchers.h"
#include "audio/transcription_client/transcription_client.h"
#include "audio/wav/save_task.h"
#include "core/heap.h"
#include "core/log.h"
#include "db/recording_files.h"
#include "memory_profiler/memory_profiler.h"
#include "transcription/whisper_engine.h"

#include <fmt/format.h>

// g++ 12 misreads Asio's coroutine frame allocator in the setup coroutine's timed wait.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace audio::fsm {

namespace {
// Logs under the recording session's name, like the rest of the recording's audio path.
const auto& log() { return core::module_logger<"audio::fsm">(); }

// What a recording's threads freed goes back to the system: the free pages inside every heap now,
// and the free tops of the runtime workers' heaps, where the mixer's and the streaming client's
// buffers were, as each worker is next free, and of the blocking threads' heaps that served it:
// the speech threads', where each recognition's buffers were, and the threads that wrote its rows
// and files (the recording's own threads give back theirs as they end).
void give_back_memory(core::AppHandle app) {
  core::heap::give_back();
  auto& rt = app->runtime();
  rt.on_each_worker_soon(&core::heap::give_back_this_threads_heap);
  for (auto kind : {runtime::BlockingKind::Speech, runtime::BlockingKind::General, runtime::BlockingKind::Files})
    rt.on_each_blocking_thread_soon(kind, &core::heap::give_back_this_threads_heap);
}
}  // namespace

std::string describe(const state::SessionEvent& e) {
  struct V {
    std::string operator()(const state::Start& s) const {
      return fmt::format("Start {{ session_id: \"{}\", mic_device: {}, speaker_device: {}, mic_muted: {}, speaker_muted: {} }}",
                         s.session_id, core::some_or_none(s.mic_device), core::some_or_none(s.speaker_device), s.mic_muted, s.speaker_muted);
    }
    std::string operator()(const state::Stop&) const { return "Stop"; }
    std::string operator()(const state::Pause&) const { return "Pause"; }
    std::string operator()(const state::Resume&) const { return "Resume"; }
    std::string operator()(const state::SetMicMuted& m) const { return fmt::format("SetMicMuted({})", m.muted); }
    std::string operator()(const state::SetSpeakerMuted& m) const {
      return fmt::format("SetSpeakerMuted({})", m.muted);
    }
  };
  return std::visit(V{}, e);
}

std::optional<state::SaveFailure> AudioSession::save_failure() const {
  if (auto f = save_outcome_ ? save_outcome_->get() : std::nullopt) return f;
  return gap_ ? gap_->get() : std::nullopt;
}

AudioSession::AudioSession(core::AppHandle app, TeardownLimits limits)
    : app_(std::move(app)), limits_(limits), shutting_down_(std::make_shared<std::atomic<bool>>(false)) {}

AudioSession::~AudioSession() {
  if (is_recording_) is_recording_->store(false);
  capture::wake_capture();
  if (audio_thread_ && audio_thread_->thread.joinable()) audio_thread_->thread.detach();
}

runtime::Awaitable<bool> AudioSession::setup_resources(std::string session_id, std::optional<std::string> mic_device,
                                                       std::optional<std::string>, bool mic_muted, bool speaker_muted,
                                                       state::TranscriptSink transcript) {
  memory_profiler::log_memory_usage_always("recording-start");
  log()->info("[FSM] setup_resources called for session: {}", session_id);
  log()->info("[FSM] Params: mic_device={}, mic_muted={}, speaker_muted={}", core::some_or_none(mic_device), mic_muted, speaker_muted);
  if (audio_thread_) {
    log()->warn("[FSM] audio_thread already running; skip duplicate start");
    co_return false;
  }
  // The save task writes into the recording's folder, which exists only below the app data folder.
  std::filesystem::path data_dir;
  try {
    data_dir = db::recording_files::app_data(app_);
  } catch (const core::Error& e) {
    log()->error("[FSM] {}; the recording cannot start", e.what());
    co_return false;
  }
  auto channels = blocks::AudioChannels::create();
  auto [mm_tx, mm_rx] = runtime::watch<bool>(mic_muted);
  auto [sm_tx, sm_rx] = runtime::watch<bool>(speaker_muted);
  auto [p_tx, p_rx] = runtime::watch<bool>(false);
  auto is_recording = std::make_shared<std::atomic<bool>>(true);

  auto clock_started = std::make_shared<runtime::Event>(), no_microphone = std::make_shared<runtime::Event>();
  CaptureThread ct{{}, std::make_shared<runtime::Event>(), std::make_shared<std::atomic<bool>>(false)};
  try {
    ct.thread = std::thread([mic = channels.mic.first, spk = channels.speaker.first, is_recording, mic_device, app = app_,
                             sd = shutting_down_, done = ct.done, panicked = ct.panicked, no_microphone]() mutable {
      runtime::name_this_thread("audio-capture");
      const core::heap::GiveBackThreadHeapOnExit give_back;
      try {
        if (auto err =
                capture::start_audio_capture_thread(std::move(mic), std::move(spk), is_recording, mic_device, app, sd,
                                                  no_microphone))
          log()->error("Audio capture thread error: {}", *err);
      } catch (const std::exception& e) {
        panicked->store(true);
        log()->error("Audio capture thread failed: {}", e.what());
      }
      // Drop this thread's channel ends before telling the teardown it has ended.
      mic.reset();
      spk.reset();
      done->set();
    });
  } catch (const std::system_error& e) {
    log()->error("[FSM] Could not start the capture thread: {}; the recording cannot start", e.what());
    co_return false;
  }
  session_id_ = session_id;
  mic_muted_.emplace(std::move(mm_tx));
  speaker_muted_.emplace(std::move(sm_tx));
  paused_.emplace(std::move(p_tx));
  is_recording_ = is_recording;
  audio_thread_.emplace(std::move(ct));

  auto tasks = std::make_unique<runtime::TaskSet>();
  start_ = runtime::Clock::now();
  auto ex = app_->executor();
  mixer::MixerInputs io{std::move(channels.mic.second),
                        std::move(channels.speaker.second),
                        channels.save_mixed.first,
                        channels.process_mic.first,
                        channels.process_speaker.first,
                        std::move(mm_rx),
                        std::move(sm_rx),
                        std::move(p_rx),
                        clock_started,
                        no_microphone};
  // Time missing because the program did not run is told as a full disk's is: the page hears
  // that saving was interrupted and how much was lost, and the stop stores it in the notice.
  gap_ = runtime::make_shared_cell<std::optional<state::SaveFailure>>(std::nullopt);
  io.on_gap = [app = app_, id = session_id, cell = gap_](double stopped, double missing, double saved) {
    const auto error = fmt::format("Audio missing: the program did not run for {:.0f} s", stopped);
    cell->set(state::SaveFailure{error, saved});
    app->emit("recording-save-failed", core::json{{"recordingId", id},
                                                  {"error", error},
                                                  {"savedSeconds", saved},
                                                  {"waitingForRoom", false}});
    app->emit("recording-save-resumed",
              core::json{{"recordingId", id}, {"savedSeconds", saved}, {"lostSeconds", missing}});
  };
  tasks->spawn(ex, [io = std::move(io), app = app_, start = *start_]() mutable -> runtime::Awaitable<void> {
    auto mixer = mixer::mix_and_process_audio(std::move(io), app, start);
    co_await std::move(mixer);
  });
  client_task_ = runtime::spawn(ex, [app = app_, pm = std::move(channels.process_mic.second), ps = std::move(channels.process_speaker.second),
                    sink = std::move(transcript)]() mutable -> runtime::Awaitable<void> {
    try {
      auto client =
          transcription_client::connect_to_transcription_server(app, std::move(pm), std::move(ps), std::move(sink));
      co_await std::move(client);
    } catch (const std::exception& e) {
      log()->error("Failed to connect to transcription: {}", e.what());
    }
  });
  // The save task notes why it ended abnormally (an error or its abort) for the teardown's log.
  save_failure_ = runtime::make_shared_cell(std::string());
  save_outcome_ = runtime::make_shared_cell<std::optional<state::SaveFailure>>(std::nullopt);
  save_task_ = runtime::spawn(ex, [rx = std::move(channels.save_mixed.second), id = session_id, data_dir, app = app_,
                                   failure = save_failure_, outcome = save_outcome_]() mutable -> runtime::Awaitable<void> {
    try {
      wav::SaveOptions opts;
      opts.failure = outcome;
      auto save = wav::save_audio_to_wav(std::move(rx), id, data_dir, app, std::move(opts));
      outcome->set(co_await std::move(save));
    } catch (const std::exception& e) {
      failure->set(runtime::is_abort(e) ? "task was aborted" : std::string("task failed: ") + e.what());
      throw;
    }
  });
  // The context keeps only the senders: a receiver it held would keep a channel open for writers
  // after its reader ended.
  channels_.emplace(std::move(channels));
  tasks_ = std::move(tasks);
  std::weak_ptr<core::App> weak_app = app_;
  runtime::spawn(ex, [weak_app, r = is_recording, sd = shutting_down_]() -> runtime::Awaitable<void> {
    auto watch = routes::speaker_watcher(weak_app.lock(), r, sd);
    co_await std::move(watch);
  });
  runtime::spawn(ex, [weak_app, r = is_recording, sd = shutting_down_]() -> runtime::Awaitable<void> {
    auto watch = routes::mic_route_watcher(weak_app.lock(), r, sd);
    co_await std::move(watch);
  });
  // The start answers once the recording captures: a sound server takes a moment to deliver a new
  // stream's first audio, and what is said before that is in no recording.
  auto capturing = clock_started->wait_for(mixer::kFirstAudioWait + std::chrono::milliseconds(500));
  if (!co_await std::move(capturing)) log()->warn("[FSM] The mixer's clock has not started yet");
  app_->emit("recording-started", core::json(session_id));
  co_return true;
}

runtime::Awaitable<void> AudioSession::teardown_resources() {
  memory_profiler::log_memory_usage_always("recording-stop-begin");
  log()->info("[FSM] Starting teardown_resources");
  auto id = std::exchange(session_id_, std::nullopt);
  log()->info("[FSM] Cleared session_id");
  if (id) {
    log()->info("[FSM] Emitting recording-stopped event early for session: {}", *id);
    try {
      app_->emit("recording-stopped", core::json(*id));
      log()->info("[FSM] Successfully emitted recording-stopped event");
    } catch (const std::exception& e) {
      log()->error("[FSM] Failed to emit recording-stopped event: {}", e.what());
    }
    app_->emit("session-stopped", core::json(*id));
    app_->emit("stopped", core::json(*id));
  }
  shutting_down_->store(true);
  log()->info("[FSM] Set shutting_down flag to prevent restarts");
  if (is_recording_) {
    is_recording_->store(false, std::memory_order_relaxed);
    capture::wake_capture();
    log()->info("[FSM] Set is_recording to false to stop audio threads");
  } else {
    log()->warn("[FSM] No is_recording flag found!");
  }
  if (channels_) {
    log()->info("[FSM] Dropping all channel senders to signal receivers to finish");
    auto ch = std::move(*channels_);
    channels_.reset();
    for (auto* p : {&ch.mic, &ch.speaker, &ch.save_mixed, &ch.process_mic, &ch.process_speaker}) p->first.reset();
    log()->info("[FSM] All channel senders dropped");
  }
  co_await runtime::sleep_for(limits_.settle);
  if (audio_thread_) {
    auto ct = std::move(*audio_thread_);
    audio_thread_.reset();
    log()->info("[FSM] Joining audio thread...");
    if (co_await ct.done->wait_for(limits_.capture_join)) {
      ct.thread.join();
      if (ct.panicked->load())
        log()->error("[FSM] Audio thread panicked while joining");
      else
        log()->info("[FSM] Audio thread joined");
    } else {
      // A capture stuck in the sound server must not hold the stop (and the state) forever.
      log()->error("[FSM] Audio thread did not end within {} ms; detaching it",
                   std::chrono::duration_cast<std::chrono::milliseconds>(limits_.capture_join).count());
      ct.thread.detach();
    }
  } else {
    log()->warn("[FSM] No audio thread found!");
  }
  co_await end_tasks();
  co_await end_save_task();
  if (finishing_client_.valid()) {
    // The service still recognises the last audio with the cached model; a recording started
    // meanwhile shares it instead of loading a second copy.
    log()->info("[FSM] The Whisper model cache is cleared once the transcription client has its last results");
  } else {
    log()->info("[FSM] Clearing Whisper model cache to release GPU resources...");
    transcription::whisper_engine::clear_model_cache();
    log()->info("[FSM] Whisper model cache cleared");
  }
  log()->info("[FSM] Waiting for WebSocket handler to release Whisper resources...");
  co_await runtime::sleep_for(limits_.release);
  log()->info("[FSM] Resource release wait complete");
  mic_muted_.reset();
  speaker_muted_.reset();
  paused_.reset();
  is_recording_.reset();
  start_.reset();
  shutting_down_->store(false);
  log()->info("[FSM] Cleared shutting_down flag, teardown complete");
  // What the recording's threads freed on their way out (the capture and mixer buffers, the
  // channels, the service's session) goes back to the system, not only the engine's buffers.
  give_back_memory(app_);
  memory_profiler::log_memory_usage_always("recording-stop-complete");
  log()->info("[FSM] teardown_resources completed");
}

// Gives the mixer its grace, then aborts it if it still runs. The streaming client is not waited
// for: once the queues are closed it sends the rest of the audio and reads the service's last
// results on its own, bounded by `client_finish`, and writes them to its own recording's row while
// the stop answers and the stop task runs.
runtime::Awaitable<void> AudioSession::end_tasks() {
  auto client = std::exchange(client_task_, std::nullopt);
  finishing_client_ = {};
  auto tasks = std::move(tasks_);
  if (!tasks) co_return;
  log()->info("[FSM] Waiting up to 2s for mixer/transcription tasks to finish gracefully…");
  if (limits_.tasks_grace <= runtime::Duration::zero())
    log()->info("[FSM] Deadline reached, moving to abort phase");
  else if (co_await tasks->wait_all_for(limits_.tasks_grace))
    log()->info("[FSM] All tasks finished before deadline");
  else
    log()->info("[FSM] Timeout waiting for tasks, moving to abort phase");
  if (client && !client->finished()) {
    const auto bound = limits_.client_finish;
    log()->info("[FSM] The transcription client takes its last results for up to {} ms more",
                std::chrono::duration_cast<std::chrono::milliseconds>(bound).count());
    finishing_client_ = *client;
    runtime::spawn(app_->executor(), [c = *client, bound, app = app_]() -> runtime::Awaitable<void> {
      if (!co_await c.wait_for(bound)) {
        log()->warn("[FSM] The transcription client did not finish its last results; aborting it");
        c.abort();
      }
      transcription::whisper_engine::clear_model_cache();
      log()->info("[FSM] Whisper model cache cleared");
      give_back_memory(app);
    });
  }
  log()->info("[FSM] Aborting any remaining mixer/transcription tasks (if any)…");
  tasks->abort_all();
  co_await tasks->wait_all_for(limits_.tasks_abort);
  log()->info("[FSM] Mixer/transcription tasks finished");
}

runtime::Awaitable<void> AudioSession::end_save_task() {
  if (!save_task_) co_return;
  auto t = std::move(*save_task_);
  save_task_.reset();
  auto failure = std::exchange(save_failure_, nullptr);
  log()->info("[FSM] Waiting for save task to complete...");
  if (!co_await t.wait_for(limits_.save))
    log()->warn("[FSM] Save task timed out after 5s - audio file may be incomplete");
  else if (failure && !failure->get().empty())
    log()->error("[FSM] Save task failed to join: {}", failure->get());
  else
    log()->info("[FSM] Save task completed successfully");
}

void AudioSession::set_paused(bool p) {
  if (paused_) paused_->send(p);
}
void AudioSession::set_mic_muted(bool m) {
  if (mic_muted_) mic_muted_->send(m);
}
void AudioSession::set_speaker_muted(bool m) {
  if (speaker_muted_) speaker_muted_->send(m);
}

AudioSessionMachine::AudioSessionMachine(core::AppHandle app, TeardownLimits limits)
    : app_(app), session_(std::move(app), limits) {}

runtime::Awaitable<void> AudioSessionMachine::handle(state::SessionEvent ev) {
  if (state_ == state::SessionState::Idle) {
    log()->info("[FSM] idle state received event: {}", describe(ev));
    if (auto* s = std::get_if<state::Start>(&ev)) {
      log()->info("[FSM] Processing Start event with session_id: {}", s->session_id);
      auto setup = session_.setup_resources(s->session_id, s->mic_device, s->speaker_device, s->mic_muted,
                                            s->speaker_muted, std::move(s->transcript));
      const bool started = co_await std::move(setup);
      if (started) {
        log()->info("[FSM] Resources setup successfully, transitioning to running_active");
        state_ = state::SessionState::RunningActive;
      } else {
        // Nothing captures: staying idle lets the caller report the failure instead of a
        // recording that runs without audio.
        log()->error("[FSM] Resources could not be set up; staying idle");
      }
    }
    co_return;
  }
  const char* name = state_ == state::SessionState::RunningActive ? "running_active" : "running_paused";
  if (std::holds_alternative<state::Stop>(ev)) {
    log()->info("[FSM] {} -> Stop event received, transitioning to idle", name);
    co_await session_.teardown_resources();
    state_ = state::SessionState::Idle;
  } else if (std::holds_alternative<state::Pause>(ev) && state_ == state::SessionState::RunningActive) {
    session_.set_paused(true);
    app_->emit("recording-paused", nullptr);
    app_->emit("paused", nullptr);
    state_ = state::SessionState::RunningPaused;
  } else if (std::holds_alternative<state::Resume>(ev) && state_ == state::SessionState::RunningPaused) {
    session_.set_paused(false);
    app_->emit("recording-resumed", nullptr);
    app_->emit("resumed", nullptr);
    state_ = state::SessionState::RunningActive;
  } else if (auto* m = std::get_if<state::SetMicMuted>(&ev)) {
    session_.set_mic_muted(m->muted);
    app_->emit("mic-muted-changed", core::json{{"muted", m->muted}});
  } else if (auto* m = std::get_if<state::SetSpeakerMuted>(&ev)) {
    session_.set_speaker_muted(m->muted);
    app_->emit("speaker-muted-changed", core::json{{"muted", m->muted}});
  }
}

std::unique_ptr<state::SessionMachine> make_session_machine(const core::AppHandle& app) {
  return std::make_unique<AudioSessionMachine>(app);
}

}  // namespace audio::fsm
