/*
 * These tests run the start-up step against real folders and check what it leaves in the
 * application's state. The data folder comes from the APPDATA variable in the first two tests and
 * from a resolver function in the last. A database that cannot be opened is tolerated, while an
 * unwritable data folder makes setup throw before the session state exists.
 */
#include "db/database.h"
#include "lib/run.h"
#include "support/mounts.h"
#include "support/test_app.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// Ignores each event and reports Idle throughout, so setup gets a session machine that does no
// work.
struct NoMachine : state::SessionMachine {
  runtime::Awaitable<void> handle(state::SessionEvent) override { co_return; }
  state::SessionState state() const override { return state::SessionState::Idle; }
};

state::SessionMachineFactory factory() {
  return [](const core::AppHandle&) { return std::make_unique<NoMachine>(); };
}

TEST(SetupDatabase, OpensIntoAppDataFolderOfTheEnvironment) {
  testsupport::TestApp t;
  auto where = t.dir.path() / "fresh" / "nested";
  // The variable is process-wide, so it is set just before setup and removed right after, keeping
  // later tests unaffected.
  setenv("APPDATA", where.c_str(), 1);
  ostrel::setup(t.app, factory());
  unsetenv("APPDATA");
  EXPECT_TRUE(fs::exists(where / "recordings.db"));
  auto db = t.app->try_state<db::Database>();
  ASSERT_TRUE(db);
  auto st = t.app->try_state<state::StateMutex>();
  ASSERT_TRUE(st);
  // The session state must hold the database that the application itself manages.
  EXPECT_EQ(st->unsafe_get().database, db);
}

TEST(SetupDatabase, AnUnopenableFolderLeavesStartUpWithoutADatabase) {
  testsupport::TestApp t;
  std::ofstream(t.dir.path() / "file") << "x";
  // The parent of this path is a regular file, so creating the folder fails whatever the user's
  // permissions.
  setenv("APPDATA", (t.dir.path() / "file" / "db").c_str(), 1);
  ostrel::setup(t.app, factory());
  unsetenv("APPDATA");
  EXPECT_FALSE(t.app->try_state<db::Database>());
  auto st = t.app->try_state<state::StateMutex>();
  ASSERT_TRUE(st);  // the rest of the setup step ran
  EXPECT_FALSE(st->unsafe_get().database);
}

// A data folder on a disk that cannot be written: the setup fails with the folder that stops it,
// whether the data folder is missing (its nearest parent named) or there (itself named).
TEST(Setup, AnUnwritableDataFolderNamesTheFolderThatCannotBeWritten) {
  if (!testsupport::own_mount_namespace()) GTEST_SKIP() << "no mount namespace of its own here";
  testsupport::TempDir disk;
  const auto home = disk.path() / "home";
  fs::create_directories(home / "made");
  ASSERT_TRUE(testsupport::make_read_only(home));
  struct Case {
    fs::path app_data;
    fs::path named;
  };
  // In the first case .local does not exist, so the nearest existing parent, home, is named.
  const Case cases[] = {{home / ".local" / "share" / "com.ostrel.recorder", home}, {home / "made", home / "made"}};
  for (const auto& c : cases) {
    testsupport::TestApp t;
    // The resolver captures c by reference, which holds because app dies within the same loop
    // pass.
    auto app = core::App::create({t.rt, t.shell, [&] { return c.app_data; }});
    try {
      ostrel::setup(app, factory());
      ADD_FAILURE() << "set up in " << c.app_data;
    } catch (const core::Error& e) {
      const std::string want =
          "Ostrel Recorder cannot write to the folder " + c.named.string() + " (Read-only file system)";
      // Only the beginning is compared, since the message may go on to mention the data folder.
      EXPECT_EQ(std::string(e.what()).substr(0, want.size()), want) << e.what();
      if (c.named != c.app_data) {
        EXPECT_NE(std::string(e.what()).find(c.app_data.string()), std::string::npos) << e.what();
      }
    }
    // Unlike a failed database, this failure must leave no session state behind.
    EXPECT_FALSE(app->try_state<state::StateMutex>());
  }
  ::umount2(home.c_str(), MNT_DETACH);
}

}  // namespace
