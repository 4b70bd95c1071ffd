#include "recorder/retention.h"

#include "core/log.h"
#include "core/paths.h"
#include "core/settings.h"
#include "db/recording_files.h"
#include "recorder/audio_path.h"

// g++ 12 misreads Asio's coroutine frame allocator in coroutines with a try around co_await.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace recorder {

namespace fs = std::filesystem;
using runtime::Awaitable;

namespace {

// The library's root module.
const auto& app_log() { return core::module_logger<"ostrel">(); }

}  // namespace

Awaitable<void> AutoDelete::run_once() {
  bool enabled = false;
  std::uint64_t days = 30;
  try {
    auto store = app_->stores().open(core::settings::kSettingsFile);
    auto flag = store->get("auto_delete_enabled");
    enabled = flag && flag->is_boolean() && flag->get<bool>();
    days = core::settings::read_u64(store->get("auto_delete_days"), 30);
  } catch (const core::Error&) {
    // An unreadable store means disabled.
  }
  if (!enabled) {
    app_log()->debug("[AutoDelete] Auto-delete disabled, skipping cleanup");
    co_return;
  }
  app_log()->info("[AutoDelete] Running cleanup for recordings older than {} days", days);
  std::vector<db::Recording> batch;
  try {
    batch = co_await db_->recordings_older_than(days);
  } catch (const core::Error& e) {
    app_log()->error("[AutoDelete] Failed to query old recordings: {}", e.what());
    co_return;
  }
  // The recording in progress is never deleted, whatever its age.
  if (auto current = current_ ? current_->get() : std::nullopt) {
    std::erase_if(batch, [&](const db::Recording& r) {
      if (r.id != *current) return false;
      app_log()->info("[AutoDelete] Skipping recording in progress: {}", r.id);
      return true;
    });
  }
  if (batch.empty()) {
    app_log()->debug("[AutoDelete] No recordings to delete");
    co_return;
  }
  app_log()->info("[AutoDelete] Found {} old recordings, deleting their audio files", batch.size());
  std::optional<fs::path> app_data;
  try {
    app_data = app_->app_data_dir();
  } catch (const core::Error& e) {
    // Without the app data folder the folders would be looked for in the working directory.
    app_log()->warn("[AutoDelete] App data folder unavailable, recording files are left alone: {}", e.what());
  }
  for (const auto& r : batch) {
    // Only the audio goes: the row, its transcript, the notes and the transcript files stay.
    if (!app_data || !core::paths::is_plain_component(r.id)) continue;
    remove_audio(db::recording_files::recording_folder(*app_data, r.id), "[AutoDelete]", AudioFiles::RecordedAndUpload);
    if (!r.audio_path) continue;
    try {
      // The row names what is left: nothing once the audio is gone.
      const auto path = co_await settle_audio_path(app_, db_, r.id);
      if (!path.stored) app_log()->info("[AutoDelete] Cleared the audio path of recording {}", r.id);
    } catch (const core::Error& e) {
      app_log()->error("[AutoDelete] Failed to clear the audio path of recording {}: {}", r.id, e.what());
    }
  }
  try {
    co_await db_->checkpoint();
  } catch (const core::Error& e) {
    app_log()->warn("[AutoDelete] WAL checkpoint failed after cleanup: {}", e.what());
  }
}

runtime::Task AutoDelete::spawn(std::chrono::milliseconds period) {
  auto ex = app_->executor();
  auto self = std::make_shared<AutoDelete>(*this);
  return runtime::spawn(ex, [ex, self, period]() -> Awaitable<void> {
    runtime::Interval every(ex, period);
    for (;;) {
      co_await every.tick();
      co_await self->run_once();
    }
  });
}

}  // namespace recorder
