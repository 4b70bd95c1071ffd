/*
 * Runs the database's WAL checkpoint in an endless loop on the application's executor; a
 * core::Error from one pass is logged as a warning and the next tick tries again.
 */
#include "db/tasks.h"

#include "core/log.h"

namespace db {

namespace fs = std::filesystem;
using runtime::Awaitable;

namespace {

// The library's root module.
const auto& app_log() { return core::module_logger<"ostrel">(); }

}  // namespace

runtime::Task spawn_checkpoint_task(const core::AppHandle& app, std::shared_ptr<Database> db,
                                    std::chrono::milliseconds period) {
  auto ex = app->executor();
  // The captured shared_ptr keeps the database alive for as long as the task's closure exists.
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

}  // namespace db
