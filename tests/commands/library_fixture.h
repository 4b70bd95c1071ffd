// The real dispatcher with every command of this build, over a real database file and a temporary
// app data folder.
#pragma once

#include "db/database.h"
#include "dispatch/dispatch.h"
#include "lib/run.h"
#include "support/commands.h"
#include "support/test_app.h"

#include <gtest/gtest.h>

#include <future>

namespace libtest {

using namespace std::chrono_literals;
using core::json;

// `created` must be a valid RFC 3339 time, since the parse result is dereferenced without a check.
// The visit time starts equal to the creation time; a test that needs them apart changes the
// returned record.
inline db::Recording recording(std::string id, const char* created, std::string title = "Meeting") {
  db::Recording r;
  r.id = std::move(id);
  r.created_at = *core::time::parse_rfc3339(created);
  r.visited_at = r.created_at;
  r.title = std::move(title);
  return r;
}

struct LibraryTest : ::testing::Test, testsupport::CommandCalls<LibraryTest> {
  testsupport::TestApp t;
  dispatch::Dispatcher d{t.app};
  std::shared_ptr<db::Database> db;

  void SetUp() override {
    ostrel::register_commands(d);
    // Opening is asynchronous, so it is run to its end here. The app is then given this same
    // handle, so records a test writes directly are the ones the commands see.
    db = t.rt->block_on(db::Database::open(t.dir.path() / "db" / "recordings.db"));
    t.app->manage(db);
  }

  // The expectation is not fatal: if the command succeeds after all, the test is marked failed and
  // goes on with the reply's error text.
  std::string fails(const std::string& name, json args = json::object()) {
    auto r = call(name, std::move(args));
    EXPECT_FALSE(r.ok) << name;
    return r.error;
  }
  void create(const db::Recording& r) {
    // The closure owns the copy of `r` and lives until block_on returns, so the coroutine can use
    // it across its suspension.
    t.rt->block_on([this, r]() -> runtime::Awaitable<void> { co_await db->create_recording(r); });
  }
  std::optional<db::Recording> get(std::string id) {
    return t.rt->block_on([this, id]() -> runtime::Awaitable<std::optional<db::Recording>> {
      co_return co_await db->get_recording(id);
    });
  }
  static std::vector<std::string> ids(const json& arr) {
    std::vector<std::string> out;
    for (const auto& r : arr) out.push_back(r["id"]);
    return out;
  }
};

}  // namespace libtest
