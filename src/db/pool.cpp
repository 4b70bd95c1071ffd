#include "db/pool.h"
#include "db/log.h"

#include "core/heap.h"
#include "core/log.h"
#include "core/paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace db {

namespace {

// SQLite's own checkpoint length, in pages.
constexpr int kCheckpointPages = 1000;

}  // namespace

Connection::Connection(const std::string& file, const Database::Limits& limits, std::function<void(int)> on_commit)
    : on_commit_(std::move(on_commit)) {
  // SQLite would create a missing file 0644 (and its -wal and -shm files with the same mode): the
  // library is the user's alone, so a missing file is made 0600 first. Only a missing one: closing
  // a descriptor of a file drops every POSIX lock this process holds on it, including those of the
  // connections already open, and another program would then take this one for gone.
  if (int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, core::paths::kPrivateFileMode);
      fd >= 0)
    ::close(fd);
  int rc = sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close(db_);
    db_ = nullptr;
    throw SqliteError("unable to open database file " + file + ": " + msg, rc);
  }
  sqlite3_extended_result_codes(db_, 1);
  // A statement whose plan may depend on a bound value (a LIKE pattern, for an index that could
  // serve a prefix) is otherwise prepared again on every new binding; the plans here never
  // depend on one (no index serves a LIKE), and a search's statements are prepared once.
  sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_QPSG, 1, nullptr);
  sqlite3_busy_timeout(db_, int(limits.busy_timeout.count()));
  try {
    exec_batch("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON;");
  } catch (...) {
    sqlite3_close(db_);
    db_ = nullptr;
    throw;
  }
  if (on_commit_)
    sqlite3_wal_hook(
        db_,
        [](void* self, sqlite3*, const char*, int pages) {
          static_cast<Connection*>(self)->on_commit_(pages);
          return SQLITE_OK;
        },
        this);
  created = last_used = runtime::Clock::now();
}

Connection::~Connection() {
  for (auto& [_, s] : cache_) sqlite3_finalize(s);
  if (db_) sqlite3_close(db_);
}

void Connection::fail() { throw SqliteError(sqlite3_errmsg(db_), sqlite3_extended_errcode(db_)); }

sqlite3_stmt* Connection::prepare(const std::string& sql) {
  if (auto it = cache_.find(sql); it != cache_.end()) return it->second;
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v3(db_, sql.c_str(), int(sql.size()), SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) fail();
  if (!s) throw core::Error("empty statement");
  cache_.emplace(sql, s);
  return s;
}

namespace {

struct Reset {
  sqlite3_stmt* s;
  ~Reset() {
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
  }
};

void bind(sqlite3* db, sqlite3_stmt* s, const std::vector<Param>& params) {
  for (size_t i = 0; i < params.size(); ++i) {
    int idx = int(i + 1);
    int rc = std::visit(
        [&](const auto& v) -> int {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>) return sqlite3_bind_null(s, idx);
          if constexpr (std::is_same_v<T, std::int64_t>) return sqlite3_bind_int64(s, idx, v);
          if constexpr (std::is_same_v<T, double>) return sqlite3_bind_double(s, idx, v);
          if constexpr (std::is_same_v<T, std::string>)
            return sqlite3_bind_text64(s, idx, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        },
        params[i]);
    if (rc != SQLITE_OK) throw SqliteError(sqlite3_errmsg(db), rc);
  }
}

}  // namespace

Value column_value(sqlite3_stmt* s, int i) {
  switch (sqlite3_column_type(s, i)) {
    case SQLITE_INTEGER:
      return std::int64_t(sqlite3_column_int64(s, i));
    case SQLITE_FLOAT:
      return sqlite3_column_double(s, i);
    case SQLITE_TEXT: {
      auto p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
      return std::string(p, size_t(sqlite3_column_bytes(s, i)));
    }
    case SQLITE_BLOB: {
      auto p = static_cast<const unsigned char*>(sqlite3_column_blob(s, i));
      return std::vector<unsigned char>(p, p + sqlite3_column_bytes(s, i));
    }
    default:
      return nullptr;
  }
}

Row row_value(sqlite3_stmt* s, std::shared_ptr<std::vector<std::string>>& names) {
  const int n = sqlite3_column_count(s);
  if (!names) {
    names = std::make_shared<std::vector<std::string>>();
    for (int i = 0; i < n; ++i) names->emplace_back(sqlite3_column_name(s, i));
  }
  Row r;
  r.names = names;
  r.values.reserve(size_t(n));
  for (int i = 0; i < n; ++i) r.values.push_back(column_value(s, i));
  return r;
}

std::vector<Row> Connection::query(const std::string& sql, const std::vector<Param>& params) {
  std::vector<Row> rows;
  std::shared_ptr<std::vector<std::string>> names;
  each_row(sql, params, [&](sqlite3_stmt* s) { rows.push_back(row_value(s, names)); });
  return rows;
}

void Connection::each_row(const std::string& sql, const std::vector<Param>& params,
                          const std::function<void(sqlite3_stmt*)>& on_row) {
  sqlite3_stmt* s = prepare(sql);
  Reset reset{s};
  bind(db_, s, params);
  for (;;) {
    int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) fail();
    on_row(s);
  }
}

std::int64_t Connection::execute(const std::string& sql, const std::vector<Param>& params) {
  each_row(sql, params, [](sqlite3_stmt*) {});
  return sqlite3_changes64(db_);
}

void Connection::exec_batch(const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    throw SqliteError(msg, sqlite3_extended_errcode(db_));
  }
}

void Connection::set_busy_timeout(std::chrono::milliseconds t) { sqlite3_busy_timeout(db_, int(t.count())); }

bool Connection::ping() { return sqlite3_exec(db_, "SELECT 1", nullptr, nullptr, nullptr) == SQLITE_OK; }

Pool::Pool(std::string file, Database::Limits limits)
    : file_(std::move(file)), limits_(limits), threads_(kTimerThreads), workers_(thread_count(limits)) {
  quiet_timer_.emplace(threads_.get_executor());
  idle_timer_.emplace(threads_.get_executor());
  sync_timer_.emplace(threads_.get_executor());
}

Pool::~Pool() {
  // The statements still running or waiting end first.
  workers_.stop();
  std::function<void(Connection&)> job;
  {
    std::lock_guard l(quiet_m_);
    closing_ = true;
    quiet_timer_->cancel();
    job = std::move(quiet_job_);
  }
  {
    std::lock_guard l(m_);
    idle_closed_ = true;
    idle_timer_->cancel();
  }
  // A job still waiting for its quiet period runs now.
  if (job) run_job(job);
  bool unsynced = false;
  {
    std::lock_guard l(sync_m_);
    sync_closed_ = true;
    unsynced = sync_armed_;
    sync_timer_->cancel();
  }
  if (unsynced) sync_wal();
  threads_.join();
  quiet_timer_.reset();
  idle_timer_.reset();
  sync_timer_.reset();
  idle_.clear();
}

void Pool::committed(int wal_pages) {
  {
    std::lock_guard l(sync_m_);
    if (!sync_armed_ && !sync_closed_) {
      sync_armed_ = true;
      sync_timer_->expires_after(limits_.wal_sync);
      sync_timer_->async_wait([this](const boost::system::error_code& ec) {
        {
          std::lock_guard l(sync_m_);
          // Cleared before the sync: a commit during it arms the next one.
          sync_armed_ = false;
          if (ec || sync_closed_) return;
        }
        sync_wal();
      });
    }
  }
  if (wal_pages < kCheckpointPages || checkpointing_.exchange(true)) return;
  asio::post(threads_, [this] {
    try {
      Lease lease(*this);
      lease.conn->exec_batch("PRAGMA wal_checkpoint(PASSIVE)");
    } catch (const std::exception& e) {
      log()->warn("WAL checkpoint failed: {}", e.what());
    }
    checkpointing_ = false;
  });
}

void Pool::sync_wal() {
  // The log's own descriptor would do, but SQLite keeps it to itself. SQLite takes no lock on the
  // log (its locks are on the database and the shared-memory index), so opening and closing the
  // file here releases none of this process's locks.
  const std::string wal = file_ + "-wal";
  const int fd = ::open(wal.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    // No log: a checkpoint emptied and removed it, syncing what it held.
    if (errno != ENOENT) log()->warn("Could not open the write-ahead log to sync it: {}", std::strerror(errno));
    return;
  }
  if (::fdatasync(fd) != 0) log()->warn("Syncing the write-ahead log failed: {}", std::strerror(errno));
  ::close(fd);
}

void Pool::run_when_quiet(std::function<void(Connection&)> job, runtime::Duration quiet) {
  std::lock_guard l(quiet_m_);
  if (closing_) return;
  quiet_job_ = std::move(job);
  quiet_until_ = runtime::Clock::now() + quiet;
  if (quiet_armed_) return;
  quiet_armed_ = true;
  quiet_timer_->expires_at(quiet_until_);
  quiet_timer_->async_wait([this](const boost::system::error_code& ec) { quiet_timer_fired(ec); });
}

void Pool::quiet_timer_fired(const boost::system::error_code& ec) {
  std::function<void(Connection&)> job;
  {
    std::lock_guard l(quiet_m_);
    if (ec || closing_) {
      quiet_armed_ = false;
      return;
    }
    if (runtime::Clock::now() < quiet_until_) {
      // Called again meanwhile: wait out the rest.
      quiet_timer_->expires_at(quiet_until_);
      quiet_timer_->async_wait([this](const boost::system::error_code& e) { quiet_timer_fired(e); });
      return;
    }
    quiet_armed_ = false;
    job = std::move(quiet_job_);
    quiet_job_ = nullptr;
  }
  run_job(job);
}

void Pool::run_job(const std::function<void(Connection&)>& job) {
  try {
    Lease lease(*this);
    job(*lease.conn);
  } catch (const std::exception& e) {
    log()->warn("Deferred statement failed: {}", e.what());
  }
}

bool Pool::replace_damaged(std::uint64_t generation, const SqliteError& e) {
  // While the database opens, its opening reports the damage.
  if (!on_damage_) return false;
  std::lock_guard one(replace_m_);
  // Another statement had it replaced meanwhile.
  if (generation_.load() != generation) return true;
  log()->error("The database {} is damaged ({}); replacing it", file_, e.what());
  std::vector<std::unique_ptr<Connection>> closing;
  {
    std::unique_lock l(m_);
    replacing_ = true;
    // Every statement still running ends first.
    cv_.wait(l, [&] { return idle_.size() == total_; });
    for (auto& c : idle_) closing.push_back(std::move(c));
    idle_.clear();
    total_ = 0;
  }
  closing.clear();
  bool replaced = true;
  try {
    on_damage_();
  } catch (const std::exception& x) {
    log()->error("The damaged database could not be replaced: {}", x.what());
    replaced = false;
  }
  ++generation_;
  {
    std::lock_guard l(m_);
    replacing_ = false;
  }
  cv_.notify_all();
  return replaced;
}

std::unique_ptr<Connection> Pool::acquire() {
  auto deadline = runtime::Clock::now() + limits_.acquire_timeout;
  std::unique_lock l(m_);
  for (;;) {
    if (replacing_) {
      if (cv_.wait_until(l, deadline) == std::cv_status::timeout && replacing_)
        throw core::Error("pool timed out while waiting for an open connection");
      continue;
    }
    while (!idle_.empty()) {
      // Most recently used first, so the spare ones age out.
      auto c = std::move(idle_.back());
      idle_.pop_back();
      l.unlock();
      bool usable = runtime::Clock::now() - c->created < limits_.max_lifetime && c->ping();
      if (usable) return c;
      c.reset();
      l.lock();
      --total_;
    }
    if (total_ < limits_.max_connections) {
      ++total_;
      l.unlock();
      try {
        auto c = std::make_unique<Connection>(file_, limits_, [this](int pages) { committed(pages); });
        if (!c->ping()) throw core::Error("connection test failed");
        return c;
      } catch (...) {
        l.lock();
        --total_;
        cv_.notify_all();
        throw;
      }
    }
    if (cv_.wait_until(l, deadline) == std::cv_status::timeout && idle_.empty() &&
        total_ >= limits_.max_connections)
      throw core::Error("pool timed out while waiting for an open connection");
  }
}

std::unique_ptr<Connection> Pool::try_acquire_idle() {
  std::unique_lock l(m_);
  if (idle_.empty() || replacing_) return nullptr;
  auto c = std::move(idle_.back());
  idle_.pop_back();
  l.unlock();
  if (runtime::Clock::now() - c->created < limits_.max_lifetime && c->ping()) return c;
  c.reset();
  l.lock();
  --total_;
  cv_.notify_all();
  return nullptr;
}

void Pool::release(std::unique_ptr<Connection> c) {
  std::vector<std::unique_ptr<Connection>> closing;
  {
    std::lock_guard l(m_);
    last_release_ = runtime::Clock::now();
    c->last_used = last_release_;
    idle_.push_back(std::move(c));
    trim_locked(closing);
    if (!idle_armed_ && !idle_closed_) arm_idle_locked(last_release_ + limits_.idle_give_back);
  }
  // A replacement of the library waits for every connection, beside the callers waiting for one.
  cv_.notify_all();
}

void Pool::arm_idle_locked(runtime::TimePoint at) {
  idle_armed_ = true;
  idle_timer_->expires_at(at);
  idle_timer_->async_wait([this](const boost::system::error_code& ec) { idle_timer_fired(ec); });
}

void Pool::idle_timer_fired(const boost::system::error_code& ec) {
  {
    std::lock_guard l(m_);
    if (ec || idle_closed_) {
      idle_armed_ = false;
      return;
    }
    // A statement ended meanwhile: wait out the rest from then.
    if (const auto due = last_release_ + limits_.idle_give_back; runtime::Clock::now() < due) {
      arm_idle_locked(due);
      return;
    }
    // The next statement arms the timer again.
    idle_armed_ = false;
  }
  // The statements' rows were built on the pool's threads and freed, with what the callers made of
  // them, on others too: the free pages inside every heap go back, and each pool thread's free top.
  core::heap::give_back();
  runtime::on_each_pool_thread_soon(threads_, kTimerThreads, &core::heap::give_back_this_threads_heap);
  workers_.on_each_soon(&core::heap::give_back_this_threads_heap);
}

void Pool::trim_locked(std::vector<std::unique_ptr<Connection>>& closing) {
  auto now = runtime::Clock::now();
  while (!idle_.empty() && total_ > limits_.min_connections && now - idle_.front()->last_used > limits_.idle_timeout) {
    closing.push_back(std::move(idle_.front()));
    idle_.pop_front();
    --total_;
  }
}

std::size_t Pool::open_connections() const {
  std::lock_guard l(m_);
  return total_;
}

}  // namespace db
