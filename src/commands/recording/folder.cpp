/*
 * Ties a recording to its folder: one command stops the recording and opens the folder through the
 * recorder, the others find the folder by recording id and answer its path or whether its audio is
 * ready.
 */
#include "commands/recording/handlers.h"

#include "core/log.h"
#include "db/recording_files.h"
#include "recorder/recorder.h"
#include "state/app_state.h"

namespace commands::recording {

namespace fs = std::filesystem;
namespace files = db::recording_files;
using core::json;
using runtime::Awaitable;

AsyncBody stop_and_open_latest(const Args& a, Delays delays) {
  auto st = a.inject<state::StateMutex>("state");
  return [=, app = a.app()]() -> Awaitable<json> {
    // The row is finished when the database is open; the stop and open works without it too.
    auto stopping = recorder::stop_and_open(st, app->try_state<db::Database>(), app, delays);
    co_return co_await std::move(stopping);
  };
}

AsyncBody get_recording_path(const Args& a) {
  auto id = a.get<std::string>("recordingId");
  auto app = a.app();
  return [=]() -> Awaitable<json> {
    fs::path folder = files::recording_folder(app, id);
    // An unknown id and a folder removed from disk give this same error.
    if (!files::path_exists(folder)) throw core::Error("Recording " + id + " not found");
    co_return files::path_text(folder);
  };
}

// The recorder judges readiness from the folder alone; no state lock is taken, so a running stop
// does not hold this up.
AsyncBody check_recording_ready(const Args& a) {
  auto id = a.get<std::string>("recordingId");
  auto app = a.app();
  return [=]() -> Awaitable<json> { co_return recorder::audio_ready(files::recording_folder(app, id)); };
}

}  // namespace commands::recording
