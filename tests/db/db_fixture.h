// A real database file in a temporary folder, opened through the runtime.
#pragma once

#include "db/database.h"
#include "support/test_app.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <string>

namespace dbtest {

using namespace std::chrono_literals;

// Both times start out equal, and fields not set here keep the defaults of `db::Recording`.
inline db::Recording make_recording(std::string id, core::time::Nanos created, std::string title = "Meeting") {
  db::Recording r;
  r.id = std::move(id);
  r.created_at = created;
  r.visited_at = created;
  r.title = std::move(title);
  return r;
}

// Runs raw SQL on the file with a separate plain connection (fixtures and checks).
inline void raw_exec(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* c = nullptr;
  sqlite3_open(file.c_str(), &c);
  // Waits up to five seconds for a lock held by another connection, such as the fixture's own
  // pool, instead of failing at once.
  sqlite3_busy_timeout(c, 5000);
  char* err = nullptr;
  int rc = sqlite3_exec(c, sql.c_str(), nullptr, nullptr, &err);
  // The message must be copied before `sqlite3_free` releases it; the throw comes last so that a
  // failed statement still closes the connection.
  std::string msg = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(c);
  if (rc != SQLITE_OK) throw std::runtime_error(msg);
}

struct DbTest : ::testing::Test {
  // Declared first because `file` is built from its folder; members are destroyed in reverse, so
  // `db` drops its reference before the runtime and folder go.
  testsupport::TestApp t;
  std::filesystem::path file = t.dir.path() / "db" / "recordings.db";
  std::shared_ptr<db::Database> db;

  void SetUp() override { db = open(); }
  std::shared_ptr<db::Database> open() { return t.rt->block_on(db::Database::open(file)); }

  template <class F>
  auto run(F f) {
    return t.rt->block_on(std::move(f));
  }
  void create(db::Recording r) {
    run([this, r]() -> runtime::Awaitable<void> { co_await db->create_recording(r); });
  }
  std::optional<db::Recording> get(std::string id) {
    return run([this, id]() -> runtime::Awaitable<std::optional<db::Recording>> {
      co_return co_await db->get_recording(id);
    });
  }
  std::int64_t count(const std::string& sql) {
    return run([this, sql]() -> runtime::Awaitable<std::int64_t> {
      auto rows = co_await db->query(sql);
      // Expects an integer in the first column: no row, or a text or NULL value, throws here and
      // fails the test.
      co_return std::get<std::int64_t>(rows.at(0).values.at(0));
    });
  }
};

}  // namespace dbtest
