// The recording library's background tasks: the WAL checkpoint every minute and the retention
// pass (`AutoDelete`, which deletes old recordings' audio) every hour, both running their first
// pass at once.
#pragma once

#include "core/app.h"
#include "db/database.h"
#include "runtime/sync.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace db {

// The id of the recording in progress, if any; retention never deletes it.
using CurrentRecording = runtime::Shared<std::optional<std::string>>;

runtime::Task spawn_checkpoint_task(const core::AppHandle& app, std::shared_ptr<Database> db,
                                    std::chrono::milliseconds period = std::chrono::seconds(60));

class AutoDelete {
 public:
  AutoDelete(core::AppHandle app, std::shared_ptr<Database> db, CurrentRecording current = nullptr)
      : app_(std::move(app)), db_(std::move(db)), current_(std::move(current)) {}

  // One pass: reads "auto_delete_enabled" and "auto_delete_days" from the settings store and, when
  // enabled, removes the audio files (WAV, M4A) of every non-favourite recording older than the
  // cut-off and clears the row's audio path; the row, its transcript and notes, notes.md and the
  // transcript files stay.
  runtime::Awaitable<void> run_once();
  runtime::Task spawn(std::chrono::milliseconds period = std::chrono::seconds(3600));

 private:
  core::AppHandle app_;
  std::shared_ptr<Database> db_;
  CurrentRecording current_;
};

}  // namespace db
