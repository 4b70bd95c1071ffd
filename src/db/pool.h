// The connection pool behind db::Database: SQLite connections handed out one caller at a time,
// each statement run on the pool's own threads.
#pragma once

#include "db/database.h"
#include "db/workers.h"
#include "runtime/runtime.h"

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace db {

// The value of the statement's column `i` at its current row.
Value column_value(sqlite3_stmt* s, int i);
// The statement's current row; `names` is filled at the first row and shared by the others.
Row row_value(sqlite3_stmt* s, std::shared_ptr<std::vector<std::string>>& names);

class Connection {
 public:
  // `on_commit` (may be empty) is called after each commit of this connection with the number of
  // pages in the write-ahead log, in place of SQLite's checkpoint inside the commit.
  Connection(const std::string& file, const Database::Limits& limits, std::function<void(int)> on_commit = {});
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
  // Runs `fn` with the connection's SQLite handle.
  template <class F>
  auto with_handle(F fn) { return fn(db_); }
  // A cheap round trip that tells whether the connection still works.
  bool ping();
  // How long a statement waits for a lock another connection holds.
  void set_busy_timeout(std::chrono::milliseconds t);

  runtime::TimePoint created;
  runtime::TimePoint last_used;

 private:
  sqlite3_stmt* prepare(const std::string& sql);
  [[noreturn]] void fail();
  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
  std::function<void(int)> on_commit_;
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
    auto on_pool = [this, fn = std::move(fn)]() mutable -> R {
      // A statement that finds the file damaged has the library replaced, then runs once more on
      // the new one.
      for (int attempt = 0;; ++attempt) {
        const auto generation = generation_.load();
        try {
          Lease lease(*this);
          return fn(*lease.conn);
        } catch (const SqliteError& e) {
          if (attempt > 0 || !is_damage(e) || !replace_damaged(generation, e)) throw;
        }
      }
    };
    auto op = workers_.run(std::move(on_pool));
    co_return co_await std::move(op);
  }

  // Runs a short statement (one row by its key, a short read) on the calling thread, sparing the
  // hand-off to a pool thread and back (most of the cost of such a statement), when a connection
  // is idle and the database is not locked by another: it never waits, for a connection or a lock.
  // Busy, or no idle connection, it runs on a pool thread as run() does. `fn` must be one statement
  // or only read, so that a busy failure has changed nothing.
  template <class F>
  auto run_here(F fn) -> runtime::Awaitable<std::invoke_result_t<F&, Connection&>> {
    using R = std::invoke_result_t<F&, Connection&>;
    using Out = std::conditional_t<std::is_void_v<R>, bool, R>;
    std::optional<Out> out;
    if (auto c = try_acquire_idle()) {
      Lease lease(*this, std::move(c));
      struct Wait {
        Connection& c;
        std::chrono::milliseconds usual;
        ~Wait() { c.set_busy_timeout(usual); }
      } no_wait{*lease.conn, limits_.busy_timeout};
      lease.conn->set_busy_timeout(std::chrono::milliseconds(0));
      try {
        if constexpr (std::is_void_v<R>) {
          fn(*lease.conn);
          out = true;
        } else {
          out = fn(*lease.conn);
        }
      } catch (const SqliteError& e) {
        // Damage is mended on a pool thread, where run() meets it again.
        if (e.code() != SQLITE_BUSY && !is_damage(e)) throw;
      }
    }
    if (out) {
      if constexpr (std::is_void_v<R>) co_return;
      else co_return std::move(*out);
    }
    auto op = run(std::move(fn));
    co_return co_await std::move(op);
  }

  std::size_t open_connections() const;
  const Database::Limits& limits() const { return limits_; }

  // What replaces the library when a statement finds its file damaged (SQLITE_CORRUPT,
  // SQLITE_NOTADB). It runs on a pool thread with every connection closed and none handed out
  // until it returns; the statements waiting meanwhile then run on the new file.
  void on_damage(std::function<void()> replace) { on_damage_ = std::move(replace); }
  static bool is_damage(const SqliteError& e) { return e.code() == SQLITE_CORRUPT || e.code() == SQLITE_NOTADB; }

  // Runs `job` on a pool thread with a connection of its own once `quiet` has passed without a
  // further call: each call moves the time on. A failure is logged. One job is kept: a call
  // replaces the job of the call before. A job still waiting when the pool closes runs then.
  void run_when_quiet(std::function<void(Connection&)> job, runtime::Duration quiet);

 private:
  struct Lease {
    explicit Lease(Pool& p) : pool(p), conn(p.acquire()) {}
    Lease(Pool& p, std::unique_ptr<Connection> c) : pool(p), conn(std::move(c)) {}
    ~Lease() { pool.release(std::move(conn)); }
    Pool& pool;
    std::unique_ptr<Connection> conn;
  };
  std::unique_ptr<Connection> acquire();
  // Replaces the library after `e`, once for the file the statement ran on (`generation`): true
  // when the statement may run again.
  bool replace_damaged(std::uint64_t generation, const SqliteError& e);
  // An idle connection that passes its test, or none; never waits and never opens one.
  std::unique_ptr<Connection> try_acquire_idle();
  void quiet_timer_fired(const boost::system::error_code& ec);
  // Arms the idle timer for `at`. Called locked (m_).
  void arm_idle_locked(runtime::TimePoint at);
  void idle_timer_fired(const boost::system::error_code& ec);
  void run_job(const std::function<void(Connection&)>& job);
  // After a commit: a log grown past SQLite's usual checkpoint length gets a passive checkpoint on
  // a pool thread, so the statement that crossed it does not wait for the copy and its syncs; and
  // the log is synced within `Limits::wal_sync`.
  void committed(int wal_pages);
  // Flushes the write-ahead log to the disk (synchronous NORMAL syncs it only at checkpoints).
  void sync_wal();
  void release(std::unique_ptr<Connection> c);
  // Closes idle connections past their idle time, keeping the minimum open. Called locked.
  void trim_locked(std::vector<std::unique_ptr<Connection>>& closing);

  // The statements' threads: one for each connection and two more.
  static unsigned thread_count(const Database::Limits& l) { return static_cast<unsigned>(l.max_connections + 2); }
  // The threads of the timers and of the work they start (checkpoints, syncs of the log, the
  // quiet-period job).
  static constexpr unsigned kTimerThreads = 2;

  std::string file_;
  Database::Limits limits_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<Connection>> idle_;
  std::size_t total_ = 0;
  std::atomic<bool> checkpointing_{false};
  // While the library is replaced (guarded by m_): no connection is handed out. The generation
  // counts the files replaced.
  bool replacing_ = false;
  std::atomic<std::uint64_t> generation_{0};
  std::mutex replace_m_;
  std::function<void()> on_damage_;
  asio::thread_pool threads_;
  Workers workers_;
  // The quiet-period job (guarded by quiet_m_); the timer runs on the pool's threads.
  std::mutex quiet_m_;
  bool quiet_armed_ = false, closing_ = false;
  runtime::TimePoint quiet_until_;
  std::function<void(Connection&)> quiet_job_;
  std::optional<asio::steady_timer> quiet_timer_;
  // The idle timer and when the last statement ended (guarded by m_): once the pool has been idle
  // for limits_.idle_give_back, the memory its statements freed goes back to the system.
  std::optional<asio::steady_timer> idle_timer_;
  // The log's sync after commits (guarded by sync_m_): one armed at a time, for every commit
  // before it fires.
  std::mutex sync_m_;
  std::optional<asio::steady_timer> sync_timer_;
  bool sync_armed_ = false, sync_closed_ = false;
  runtime::TimePoint last_release_{};
  bool idle_armed_ = false, idle_closed_ = false;
};

}  // namespace db
