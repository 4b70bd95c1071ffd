#include "commands/recording/handlers.h"

#include "core/log.h"
#include "db/files.h"
#include "state/app_state.h"

namespace commands::recording {

namespace fs = std::filesystem;
namespace files = db::files;
using core::json;
using runtime::Awaitable;

namespace {

const auto& recording_log() { return core::module_logger<"commands::recording">(); }

// The audio engine finalises both files together; either one means the audio is on disk.
bool audio_ready(const fs::path& folder) {
  return files::path_exists(folder / files::kMixedAudio) || files::path_exists(folder / files::kMixedAudioF32);
}

}  // namespace

AsyncBody stop_and_open_latest(const Args& a, Delays delays) {
  auto st = a.inject<state::StateMutex>("state");
  auto app = a.app();
  return [=]() -> Awaitable<json> {
    recording_log()->info("[STOP_AND_OPEN] Stop and open latest command called");
    std::string id;
    {
      auto g = co_await st->lock();
      auto current = g->current_recording_id->get();
      if (!current) throw core::Error("No active recording to stop");
      id = *current;
      recording_log()->info("[STOP_AND_OPEN] Current recording ID: {}", id);
      g->current_recording_id->set(std::nullopt);
      recording_log()->info("[STOP_AND_OPEN] Cleared current_recording_id");
      recording_log()->info("[STOP_AND_OPEN] Calling FSM stop_recording");
      co_await g->stop_recording();
      recording_log()->info("[STOP_AND_OPEN] FSM stop_recording completed");
    }
    co_await runtime::sleep_for(delays.after_stop);
    fs::path folder = files::recording_folder(app, id);
    if (!files::path_exists(folder)) {
      recording_log()->error("[STOP_AND_OPEN] Recording directory not found: \"{}\"", folder.string());
      throw core::Error("Recording " + id + " not found");
    }
    if (!audio_ready(folder)) {
      recording_log()->warn("[STOP_AND_OPEN] Audio file not yet saved, waiting...");
      co_await runtime::sleep_for(delays.audio_wait);
    }
    json finished = {{"id", id}, {"path", files::path_text(folder)}};
    app->emit("recording-finished", finished);
    recording_log()->info("[STOP_AND_OPEN] Successfully emitted recording-finished event with ID: {}", id);
    app->emit("recording-stopped", id);
    app->emit("open-recording", id);
    co_return id;
  };
}

AsyncBody get_recording_path(const Args& a) {
  auto id = a.get<std::string>("recordingId");
  auto app = a.app();
  return [=]() -> Awaitable<json> {
    fs::path folder = files::recording_folder(app, id);
    if (!files::path_exists(folder)) throw core::Error("Recording " + id + " not found");
    co_return files::path_text(folder);
  };
}

AsyncBody check_recording_ready(const Args& a) {
  auto id = a.get<std::string>("recordingId");
  auto app = a.app();
  return [=]() -> Awaitable<json> { co_return audio_ready(files::recording_folder(app, id)); };
}

}  // namespace commands::recording
