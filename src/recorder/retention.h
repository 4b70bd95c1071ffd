// Retention: every hour (the first pass at once) the audio of recordings older than the user's
// "auto_delete_days" is removed, when "auto_delete_enabled" is on.
#pragma once

#include "core/app.h"
#include "db/database.h"
#include "runtime/sync.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace recorder {

// The id of the recording in progress, if any; retention never deletes it.
using CurrentRecording = runtime::Shared<std::optional<std::string>>;

class AutoDelete {
 public:
  AutoDelete(core::AppHandle app, std::shared_ptr<db::Database> db, CurrentRecording current = nullptr)
      : app_(std::move(app)), db_(std::move(db)), current_(std::move(current)) {}

  // One pass: reads "auto_delete_enabled" and "auto_delete_days" from the settings store and, when
  // enabled, removes the audio files (WAV, M4A) of every non-favourite recording older than the
  // cut-off and clears the row's audio path; the row, its transcript and notes, notes.md and the
  // transcript files stay.
  runtime::Awaitable<void> run_once();
  runtime::Task spawn(std::chrono::milliseconds period = std::chrono::seconds(3600));

 private:
  core::AppHandle app_;
  std::shared_ptr<db::Database> db_;
  CurrentRecording current_;
};

}  // namespace recorder
