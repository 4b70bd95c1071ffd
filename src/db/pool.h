// The connection pool behind db::Database: SQLite connections handed out one caller at a time,
// each statement run on the pool's own threads.
#pragma once

#include "db/database.h"
#include "runtime/await_on.h"

#include <sqlite3.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <unordered_map>

namespace db {

class Connection {
 public:
  Connection(const std::string& file, const Database::Limits& limits);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  std::vector<Row> query(const std::string& sql, const std::vector<Param>& params);
  // Runs a query and calls `on_row` with the statement at each result row, its values read in
  // place rather than copied into Rows.
  void each_row(const std::string& sql, const std::vector<Param>& params,
                const std::function<void(sqlite3_stmt*)>& on_row);
  std::int64_t execute(const std::string& sql, const std::vector<Param>& params);
  // Runs a text of several statements; stops at the first failing one. Throws core::Error.
  void exec_batch(const std::string& sql);
  // A cheap round trip that tells whether the connection still works.
  bool ping();

  runtime::TimePoint created;
  runtime::TimePoint last_used;

 private:
  sqlite3_stmt* prepare(const std::string& sql);
  [[noreturn]] void fail();
  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

class Pool {
 public:
  Pool(std::string file, Database::Limits limits);
  ~Pool();

  // Runs `fn(connection)` on a pool thread with a connection of its own and yields its result.
  template <class F>
  auto run(F fn) -> runtime::Awaitable<std::invoke_result_t<F&, Connection&>> {
    using R = std::invoke_result_t<F&, Connection&>;
    // The statement's own coroutine, bound to a local: g++ 12 mishandles temporaries inside a
    // co_await expression.
    auto on_pool = [this, fn = std::move(fn)]() mutable -> runtime::Awaitable<R> {
      Lease lease(*this);
      if constexpr (std::is_void_v<R>) {
        fn(*lease.conn);
        co_return;
      } else {
        co_return fn(*lease.conn);
      }
    };
    auto op = runtime::await_on(threads_, on_pool());
    co_return co_await std::move(op);
  }

  std::size_t open_connections() const;

 private:
  struct Lease {
    explicit Lease(Pool& p) : pool(p), conn(p.acquire()) {}
    ~Lease() { pool.release(std::move(conn)); }
    Pool& pool;
    std::unique_ptr<Connection> conn;
  };
  std::unique_ptr<Connection> acquire();
  void release(std::unique_ptr<Connection> c);
  // Closes idle connections past their idle time, keeping the minimum open. Called locked.
  void trim_locked(std::vector<std::unique_ptr<Connection>>& closing);

  std::string file_;
  Database::Limits limits_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<Connection>> idle_;
  std::size_t total_ = 0;
  asio::thread_pool threads_;
};

}  // namespace db
