#include "db/database.h"
#include "lib/run.h"
#include "support/test_app.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace fs = std::filesystem;

namespace {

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
  setenv("APPDATA", where.c_str(), 1);
  ostrel::setup(t.app, factory());
  unsetenv("APPDATA");
  EXPECT_TRUE(fs::exists(where / "recordings.db"));
  auto db = t.app->try_state<db::Database>();
  ASSERT_TRUE(db);
  auto st = t.app->try_state<state::StateMutex>();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->unsafe_get().database, db);
}

TEST(SetupDatabase, AnUnopenableFolderLeavesStartUpWithoutADatabase) {
  testsupport::TestApp t;
  std::ofstream(t.dir.path() / "file") << "x";
  setenv("APPDATA", (t.dir.path() / "file" / "db").c_str(), 1);
  ostrel::setup(t.app, factory());
  unsetenv("APPDATA");
  EXPECT_FALSE(t.app->try_state<db::Database>());
  auto st = t.app->try_state<state::StateMutex>();
  ASSERT_TRUE(st);  // the rest of the setup step ran
  EXPECT_FALSE(st->unsafe_get().database);
}

}  // namespace
