#include "db/recording_files.h"
#include "core/paths.h"
#include "db/db_fixture.h"
#include "db/tasks.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace dbtest;
namespace fs = std::filesystem;

namespace {

TEST_F(DbTest, CheckpointTaskRunsAtOnce) {
  // About 256 KB of rows stays in the write-ahead log (far below SQLite's own auto-checkpoint), so
  // the database file on disk grows only when a checkpoint copies the log into it.
  const auto empty = fs::file_size(file);
  for (int i = 0; i < 8; ++i) {
    auto r = make_recording("r" + std::to_string(i), core::time::now());
    r.transcript = std::string(32 * 1024, static_cast<char>('a' + i));
    create(r);
  }
  const auto before = fs::file_size(file);
  ASSERT_EQ(before, empty) << "the rows should still be in the log";
  // The first checkpoint runs at once; the task is aborted while it waits for the next one.
  auto task = db::spawn_checkpoint_task(t.app, db, 60s);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (fs::file_size(file) <= before + 200u * 1024 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  task.abort();
  task.join_blocking_for(2s);
  EXPECT_GT(fs::file_size(file), before + 200u * 1024);
}

}  // namespace

TEST(RecordingFolder, IdMustBeOnePlainComponent) {
  fs::path data = "/data";
  EXPECT_EQ(db::recording_files::recording_folder(data, "recording_20261215_030405"),
            fs::path("/data/recordings/recording_20261215_030405"));
  for (const std::string& bad :
       std::vector<std::string>{"", ".", "..", "a/b", "../x", "/abs", std::string("a\0b", 3), std::string(256, 'x')}) {
    try {
      db::recording_files::recording_folder(data, bad);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const core::Error& e) {
      EXPECT_STREQ(e.what(), core::paths::kInvalidRecordingId);
    }
  }
  EXPECT_TRUE(core::paths::is_plain_component("..."));
  EXPECT_TRUE(core::paths::is_plain_component(std::string(255, 'x')));
}
