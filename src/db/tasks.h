// The recording library's background task: the WAL checkpoint every minute, its first pass at
// once. (Retention, which removes old recordings' audio, is the recorder's: recorder/retention.h.)
#pragma once

#include "core/app.h"
#include "db/database.h"
#include "runtime/sync.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace db {

runtime::Task spawn_checkpoint_task(const core::AppHandle& app, std::shared_ptr<Database> db,
                                    std::chrono::milliseconds period = std::chrono::seconds(60));

}  // namespace db
