#include "db/tasks.h"

#include "core/log.h"
#include "db/recording_files.h"
#include "core/paths.h"
#include "core/settings.h"
#include "core/text.h"

namespace db {

namespace fs = std::filesystem;
using runtime::Awaitable;

namespace {

// The library's root module.
const auto& app_log() { return core::module_logger<"ostrel">(); }

bool is_audio_file(const fs::path& p) {
  const std::string ext = core::text::ascii_lower(p.extension().string());
  return ext == ".wav" || ext == ".m4a";
}

// Removes the recording's audio files (the WAV files and the upload's M4A); false when one of
// them could not be removed or the folder could not be read.
bool remove_audio_files(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return true;
  fs::directory_iterator it(dir, ec), end;
  bool all = !ec;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    std::error_code fec;
    if (!it->is_regular_file(fec) || !is_audio_file(p)) continue;
    if (fs::remove(p, fec)) {
      app_log()->info("[AutoDelete] Deleted audio file: \"{}\"", p.string());
    } else if (fec) {
      all = false;
      app_log()->warn("[AutoDelete] Failed to delete audio file \"{}\": {}", p.string(), fec.message());
    }
  }
  if (ec) {
    app_log()->warn("[AutoDelete] Failed to read recording directory \"{}\": {}", dir.string(), ec.message());
    return false;
  }
  return all;
}

}  // namespace

runtime::Task spawn_checkpoint_task(const core::AppHandle& app, std::shared_ptr<Database> db,
                                    std::chrono::milliseconds period) {
  auto ex = app->executor();
  return runtime::spawn(ex, [ex, db, period]() -> Awaitable<void> {
    runtime::Interval every(ex, period);
    for (;;) {
      co_await every.tick();
      try {
        co_await db->checkpoint();
        app_log()->debug("WAL checkpoint completed");
      } catch (const core::Error& e) {
        app_log()->warn("WAL checkpoint failed: {}", e.what());
      }
    }
  });
}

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
  std::vector<Recording> batch;
  try {
    batch = co_await db_->recordings_older_than(days);
  } catch (const core::Error& e) {
    app_log()->error("[AutoDelete] Failed to query old recordings: {}", e.what());
    co_return;
  }
  // The recording in progress is never deleted, whatever its age.
  if (auto current = current_ ? current_->get() : std::nullopt) {
    std::erase_if(batch, [&](const Recording& r) {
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
    const bool removed = remove_audio_files(recording_files::recording_folder(*app_data, r.id));
    if (!removed || !r.audio_path || core::paths::path_exists(*r.audio_path)) continue;
    try {
      std::string sql = "UPDATE recordings SET audio_path = NULL WHERE id = ?1";
      auto op = db_->execute(std::move(sql), {r.id});
      co_await std::move(op);
      app_log()->info("[AutoDelete] Cleared the audio path of recording {}", r.id);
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

}  // namespace db
