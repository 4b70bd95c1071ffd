#include "db/tasks.h"

#include "core/log.h"
#include "core/paths.h"
#include "core/settings.h"

namespace db {

namespace fs = std::filesystem;
using runtime::Awaitable;

namespace {

// The library's root module.
const auto& log() { return core::module_logger<"ostrel">(); }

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
        log()->debug("WAL checkpoint completed");
      } catch (const core::Error& e) {
        log()->warn("WAL checkpoint failed: {}", e.what());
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
    log()->debug("[AutoDelete] Auto-delete disabled, skipping cleanup");
    co_return;
  }
  log()->info("[AutoDelete] Running cleanup for recordings older than {} days", days);
  std::vector<Recording> batch;
  try {
    batch = co_await db_->recordings_older_than(days);
  } catch (const core::Error& e) {
    log()->error("[AutoDelete] Failed to query old recordings: {}", e.what());
    co_return;
  }
  // The recording in progress is never deleted, whatever its age.
  if (auto current = current_ ? current_->get() : std::nullopt) {
    std::erase_if(batch, [&](const Recording& r) {
      if (r.id != *current) return false;
      log()->info("[AutoDelete] Skipping recording in progress: {}", r.id);
      return true;
    });
  }
  if (batch.empty()) {
    log()->debug("[AutoDelete] No recordings to delete");
    co_return;
  }
  log()->info("[AutoDelete] Found {} recordings to delete", batch.size());
  std::optional<fs::path> app_data;
  try {
    app_data = app_->app_data_dir();
  } catch (const core::Error& e) {
    // Without the app data folder the folders would be looked for in the working directory.
    log()->warn("[AutoDelete] App data folder unavailable, recording folders are left alone: {}", e.what());
  }
  for (const auto& r : batch) {
    if (app_data && core::paths::is_plain_component(r.id)) {
      fs::path dir = core::paths::recording_dir(*app_data, r.id);
      std::error_code ec;
      if (fs::exists(dir, ec)) {
        fs::remove_all(dir, ec);
        if (ec)
          log()->warn("[AutoDelete] Failed to delete recording directory \"{}\": {}", dir.string(), ec.message());
        else
          log()->info("[AutoDelete] Deleted recording directory: \"{}\"", dir.string());
      }
    }
    try {
      co_await db_->delete_recording(r.id);
      log()->info("[AutoDelete] Deleted recording {} from database", r.id);
    } catch (const core::Error& e) {
      log()->error("[AutoDelete] Failed to delete recording {} from database: {}", r.id, e.what());
    }
  }
  try {
    co_await db_->checkpoint();
  } catch (const core::Error& e) {
    log()->warn("[AutoDelete] WAL checkpoint failed after cleanup: {}", e.what());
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
