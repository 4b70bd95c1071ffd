#include "db/database.h"
#include "db/log.h"

#include "core/log.h"
#include "core/paths.h"
#include "db/pool.h"
#include "db/recording_fields.h"
#include "db/schema.h"

#include "core/utf8.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <limits>
#include <mutex>
#include <set>

namespace db {

namespace fs = std::filesystem;
using runtime::Awaitable;

namespace {

Param opt_text(const std::optional<std::string>& v) { return v ? Param(*v) : Param(nullptr); }
Param opt_int(const std::optional<std::int64_t>& v) { return v ? Param(*v) : Param(nullptr); }
Param opt_time(const std::optional<core::time::Nanos>& t) { return t ? Param(stored_time(*t)) : Param(nullptr); }

// A field's value as its column stores it.
Param stored(const std::string& v) { return v; }
Param stored(const std::optional<std::string>& v) { return opt_text(v); }
Param stored(const std::optional<std::int64_t>& v) { return opt_int(v); }
Param stored(core::time::Nanos t) { return stored_time(t); }
Param stored(const std::optional<core::time::Nanos>& t) { return opt_time(t); }
Param stored(bool b) { return std::int64_t(b ? 1 : 0); }

// Calls `f` with each field that is a column, in the table's order.
template <class F>
void for_each_column(F&& f) {
  row::for_each_field([&]<class T>(const row::Field<T>& field) {
    if constexpr (row::kColumn<T>) f(field);
  });
}

constexpr std::string_view kSearchScan =
    "SELECT * FROM recordings\nWHERE title LIKE ?1\nOR notes LIKE ?1\nOR transcript LIKE ?1\n"
    "ORDER BY created_at DESC\nLIMIT ?2";
// "+rowid" keeps the planner on the created_at index: rows are walked newest first and the
// candidate set is tested from the index entry, so a common word stops at the limit and a rare
// one costs a walk of the index, never a sort of every candidate.
constexpr std::string_view kSearchIndexed =
    "SELECT * FROM recordings\nWHERE +rowid IN (SELECT rowid FROM recordings_trigram WHERE recordings_trigram MATCH ?3)\n"
    "AND (title LIKE ?1\nOR notes LIKE ?1\nOR transcript LIKE ?1)\nORDER BY created_at DESC\nLIMIT ?2";

// The scan's walk in two parts: the rows created no earlier than the ?3rd newest (all rows when
// there are fewer), then those created before it, down to the creation time of the ?4th newest.
// Each is a range of the created_at index walked newest first, cut where the times pass a bound
// (one seek of the index), so together, as long as they reach the limit, they answer the same
// rows in the same order as the scan. A set of the walk's rowids to test each row against cost
// more than the scan itself.
constexpr std::int64_t kSample = 5;
constexpr std::int64_t kLongestWalk = 2000;
constexpr std::string_view kSearchNewest =
    "SELECT * FROM recordings\nWHERE created_at >= IFNULL((SELECT created_at FROM recordings ORDER BY created_at DESC "
    "LIMIT 1 OFFSET ?3 - 1), '')\nAND (title LIKE ?1\nOR notes LIKE ?1\nOR transcript LIKE ?1)\n"
    "ORDER BY created_at DESC\nLIMIT ?2";
constexpr std::string_view kSearchFurther =
    "SELECT * FROM recordings\nWHERE created_at < (SELECT created_at FROM recordings ORDER BY created_at DESC "
    "LIMIT 1 OFFSET ?3 - 1)\nAND created_at >= IFNULL((SELECT created_at FROM recordings ORDER BY created_at DESC "
    "LIMIT 1 OFFSET ?4 - 1), '')\nAND (title LIKE ?1\nOR notes LIKE ?1\nOR transcript LIKE ?1)\n"
    "ORDER BY created_at DESC\nLIMIT ?2";

// A word the newest rows do not hold is most often rare: its candidates, when there are no more
// than kFewCandidates, are read by rowid and sorted as the created_at index orders them (ties by
// rowid, which the index keeps after the time; "+" keeps the planner off that index), instead of
// the index plan's walk of every entry of the created_at index. No more candidates than the limit
// means the walk would test each of them too, so this does no more work than it.
constexpr std::int64_t kFewCandidates = 200;
constexpr std::string_view kSearchCandidates =
    "SELECT rowid FROM recordings_trigram WHERE recordings_trigram MATCH ?1 LIMIT ?2";
constexpr std::string_view kSearchCandidateRows =
    "SELECT * FROM recordings\nWHERE rowid IN (SELECT value FROM json_each(?3))\nAND (title LIKE ?1\nOR notes LIKE ?1\n"
    "OR transcript LIKE ?1)\nORDER BY +created_at DESC, rowid\nLIMIT ?2";

// The most rows of summaries a listing reads on the calling thread (see recordings_text).
constexpr std::int64_t kHereRows = 100;

// The statement's current row as columns, read in place; the names are looked up once per
// statement.
class StatementColumns final : public Columns {
 public:
  explicit StatementColumns(sqlite3_stmt* s) : s_(s) {
    for (int i = 0, n = sqlite3_column_count(s); i < n; ++i) {
      names_.emplace_back(sqlite3_column_name(s, i));
      first_.push_back(std::find(names_.begin(), names_.end() - 1, names_.back()) == names_.end() - 1);
    }
  }
  int type(std::string_view name) const override {
    int i = index(name);
    return i < 0 ? 0 : sqlite3_column_type(s_, i);
  }
  std::string_view text(std::string_view name) override {
    int i = index(name);
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(s_, i));
    return std::string_view(p, std::size_t(sqlite3_column_bytes(s_, i)));
  }
  std::int64_t integer(std::string_view name) const override { return sqlite3_column_int64(s_, index(name)); }

 private:
  // The first column of that name, as Row::find picks. A row is read in about the statement's
  // column order, each column about twice in a row (its type, then its value), so the column
  // found last and the one after it are tried first.
  int index(std::string_view name) const {
    for (std::size_t i : {last_, last_ + 1})
      if (i < names_.size() && first_[i] && names_[i] == name) return int(last_ = i);
    for (std::size_t i = 0; i < names_.size(); ++i)
      if (names_[i] == name) return int(last_ = i);
    return -1;
  }
  sqlite3_stmt* s_;
  std::vector<std::string> names_;
  // Whether each column is the first of its name.
  std::vector<bool> first_;
  mutable std::size_t last_ = 0;
};

// Before the next row of a JSON answer: when the rows that may still come (at most `limit` in
// all, a negative limit being none) may not fit at their average so far, grows the text once for
// them, instead of doubling through megabytes of copies. It grows as soon as the rows so far
// foretell more than the room, while the copy is still small, rather than when the room runs out.
// Capacity never written costs no memory.
void reserve_for_rows(std::string& out, std::int64_t written, std::int64_t limit) {
  if (written == 0) return;
  const std::size_t avg = out.size() / std::size_t(written);
  const std::int64_t left = std::min(limit >= 0 ? limit - written : written + 200, written + 200);
  const std::size_t rest = avg * std::size_t(std::max<std::int64_t>(left, 1));
  if (out.capacity() - out.size() >= rest + 2 * avg) return;
  out.reserve(out.size() + rest * 5 / 4 + 2 * avg);
}

}  // namespace

namespace {

constexpr std::string_view kWholeSelect = "SELECT * FROM recordings";

// The statement as a listing of `fields` runs it: a summary selects its own columns.
std::string listing_sql(const std::string& sql, Fields fields) {
  if (fields == Fields::All || !sql.starts_with(kWholeSelect)) return sql;
  return summary_select() + sql.substr(kWholeSelect.size());
}

}  // namespace

const std::string& summary_select() {
  static const std::string sql = [] {
    std::string columns;
    for_each_column([&](const auto& f) {
      if (f.is(row::kLong)) return;
      if (!columns.empty()) columns += ", ";
      columns += f.name;
    });
    return "SELECT " + columns + " FROM recordings";
  }();
  return sql;
}

// The rows of a listing, statement after statement, on one connection.
class Listing {
 public:
  explicit Listing(Connection& c, Fields fields = Fields::All) : fields_(fields), c_(c) {}
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;

  // Runs `s` and keeps its rows after those before. Returns how many rows it yielded (a row that
  // is not a recording is skipped, but counted: the statement's limit counts it too).
  std::int64_t add(const Select& s) {
    std::optional<StatementColumns> columns;
    std::int64_t yielded = 0;
    c_.each_row(listing_sql(s.sql, fields_), s.params, [&](sqlite3_stmt* st) {
      ++yielded;
      if (skipped_ < skip_) {
        ++skipped_;
        return;
      }
      if (!columns) columns.emplace(st);
      keep(*columns);
    });
    return yielded;
  }
  // Leaves out the first `n` rows the statements yield (a later page of the same listing).
  void skip_first(std::int64_t n) { skip_ = n; }
  // Drops the rows kept so far; the rows to leave out start again.
  void clear() {
    skipped_ = 0;
    drop();
  }
  Connection& connection() { return c_; }

 protected:
  ~Listing() = default;
  virtual void keep(Columns& row) = 0;
  virtual void drop() = 0;
  const Fields fields_;

 private:
  Connection& c_;
  std::int64_t skip_ = 0, skipped_ = 0;
};

namespace {

// One read transaction over the statements run while it lives, so that they all see the same rows
// (a write between the two parts of a walk would move the bound between them).
class Snapshot {
 public:
  explicit Snapshot(Connection& c) : c_(c) { c_.execute("BEGIN", {}); }
  ~Snapshot() {
    // Ending a transaction that wrote nothing fails only on a connection that no longer works.
    for (const char* end : {"COMMIT", "ROLLBACK"}) {
      try {
        c_.execute(end, {});
        return;
      } catch (const core::Error&) {
      }
    }
  }
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

 private:
  Connection& c_;
};

class RecordListing final : public Listing {
 public:
  using Listing::Listing;
  void drop() override { out.clear(); }
  std::vector<Recording> out;

 private:
  void keep(Columns& row) override {
    if (!Recording::read_columns(row, out.emplace_back())) out.pop_back();
  }
};

// The rows as the JSON array the page receives.
class TextListing final : public Listing {
 public:
  TextListing(Connection& c, std::int64_t limit, Fields fields) : Listing(c, fields), limit_(limit) {}
  void drop() override {
    out_ = "[";
    written_ = 0;
  }
  std::string finish() && {
    out_ += ']';
    return std::move(out_);
  }

 private:
  void keep(Columns& row) override {
    const std::size_t mark = out_.size();
    reserve_for_rows(out_, written_, limit_);
    if (out_.size() > 1) out_ += ',';
    if (Recording::append_row_json_text(row, r_, out_, fields_)) ++written_;
    else out_.resize(mark);
  }
  std::string out_ = "[";
  std::int64_t written_ = 0, limit_;
  // One record's storage serves every row's short fields; the long texts are written from the row.
  Recording r_;
};

}  // namespace

std::optional<std::string> trigram_terms(std::string_view query) {
  // LIKE stops reading its pattern at a NUL, and compares bytes that are not UTF-8 as it decodes
  // them; such queries keep the scan.
  if (query.find('\0') != std::string_view::npos || !core::utf8::is_valid(query)) return std::nullopt;
  std::set<std::string> terms;
  // Runs of literal characters between the wildcards, as the offsets where each character starts.
  std::vector<std::size_t> starts;
  auto flush = [&](std::size_t end) {
    for (std::size_t i = 0; i + 3 <= starts.size(); ++i) {
      std::size_t to = i + 3 < starts.size() ? starts[i + 3] : end;
      terms.emplace(query.substr(starts[i], to - starts[i]));
    }
    starts.clear();
  };
  for (std::size_t i = 0; i < query.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(query[i]);
    if (c == '%' || c == '_') {
      flush(i);
    } else if ((c & 0xC0) != 0x80) {
      starts.push_back(i);
    }
  }
  flush(query.size());
  if (terms.empty()) return std::nullopt;
  std::string match;
  for (const auto& t : terms) {
    if (!match.empty()) match += " AND ";
    match += '"';
    for (char ch : t) {
      if (ch == '"') match += '"';
      match += ch;
    }
    match += '"';
  }
  return match;
}

std::string stored_time(core::time::Nanos t) { return core::time::to_rfc3339(t, core::time::Offset::PlusZero); }

bool is_transient(const std::exception& e) {
  if (auto* s = dynamic_cast<const SqliteError*>(&e)) {
    switch (s->code()) {
      case SQLITE_BUSY:
      case SQLITE_LOCKED:
      case SQLITE_FULL:
      case SQLITE_IOERR:
      case SQLITE_PROTOCOL:
        return true;
      default:
        return false;
    }
  }
  // The pool's wait for a free connection (every one held by statements waiting on a lock).
  return std::string_view(e.what()).starts_with("pool timed out");
}

Awaitable<void> retry_while_transient(std::function<Awaitable<void>()> attempt,
                                      std::function<void(const core::Error&, int)> on_retry) {
  auto pause = std::chrono::milliseconds(250);
  for (int attempts = 1;; ++attempts) {
    std::optional<core::Error> failure;
    try {
      auto op = attempt();
      co_await std::move(op);
      co_return;
    } catch (const core::Error& e) {
      if (!is_transient(e)) throw;
      failure = e;
    }
    if (on_retry) on_retry(*failure, attempts);
    co_await runtime::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(5000));
  }
}

struct Database::LineQueue {
  std::mutex m;
  std::deque<std::pair<std::string, std::string>> lines;
  bool writing = false;
  // Set once the queue is empty again; a new one for each run of the writer.
  std::shared_ptr<runtime::Event> drained;
};

void Database::queue_transcript_line(std::string id, std::string line) {
  {
    std::lock_guard l(lines_->m);
    lines_->lines.emplace_back(std::move(id), std::move(line));
    if (lines_->writing) return;
    lines_->writing = true;
    lines_->drained = std::make_shared<runtime::Event>();
  }
  // Started outside the lock: the writer may begin on this thread. It holds the database until
  // the queue is empty.
  auto self = shared_from_this();
  auto writer = [self]() -> Awaitable<void> { co_await self->write_queued_lines(); };
  runtime::spawn(ex_, std::move(writer));
}

Awaitable<void> Database::write_queued_lines() {
  for (;;) {
    std::pair<std::string, std::string> next;
    {
      std::lock_guard l(lines_->m);
      if (lines_->lines.empty()) {
        lines_->writing = false;
        lines_->drained->set();
        co_return;
      }
      next = lines_->lines.front();
    }
    const std::string& id = next.first;
    auto attempt = [this, &next]() -> Awaitable<void> { co_await append_transcript_line(next.first, next.second); };
    auto on_retry = [&id](const core::Error& e, int attempts) {
      if (attempts == 1) log()->warn("A transcript line of {} waits for the database: {}", core::log_text(id), e.what());
    };
    try {
      auto op = retry_while_transient(attempt, on_retry);
      co_await std::move(op);
    } catch (const core::Error& e) {
      log()->error("A transcript line of {} could not be stored: {}", core::log_text(id), e.what());
    }
    std::lock_guard l(lines_->m);
    lines_->lines.pop_front();
  }
}

Awaitable<void> Database::transcript_lines_written() {
  std::shared_ptr<runtime::Event> drained;
  {
    std::lock_guard l(lines_->m);
    if (!lines_->writing) co_return;
    drained = lines_->drained;
  }
  co_await drained->wait();
}

Database::Database(std::unique_ptr<Pool> pool, runtime::Executor ex)
    : pool_(std::move(pool)), lines_(std::make_unique<LineQueue>()), ex_(std::move(ex)) {}
Database::~Database() = default;

Awaitable<std::shared_ptr<Database>> Database::open(fs::path file, Limits limits) {
  if (file.has_parent_path()) {
    std::error_code ec;
    core::paths::create_private_dirs(file.parent_path(), ec);
    if (ec) throw core::Error("Failed to create database folder " + file.parent_path().string() + ": " + ec.message());
  }
  auto pool = std::make_unique<Pool>(file.string(), limits);
  auto make_schema = [](Connection& c) { schema::create(c); };
  co_await pool->run(std::move(make_schema));
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Database> db(new Database(std::move(pool), std::move(ex)));
  db->pool_->on_damage([file, limits, weak = std::weak_ptr<Database>(db)] {
    auto replaced = replace_damaged(file, limits);
    if (auto self = weak.lock()) self->told_replaced(std::move(replaced));
  });
  co_return db;
}

std::size_t Database::open_connections() const { return pool_->open_connections(); }

Awaitable<std::vector<Row>> Database::query(std::string sql, std::vector<Param> params) {
  auto fn = [sql = std::move(sql), params = std::move(params)](Connection& c) { return c.query(sql, params); };
  co_return co_await pool_->run(std::move(fn));
}

Awaitable<std::int64_t> Database::execute(std::string sql, std::vector<Param> params) {
  auto fn = [sql = std::move(sql), params = std::move(params)](Connection& c) { return c.execute(sql, params); };
  co_return co_await pool_->run(std::move(fn));
}

Awaitable<std::vector<Recording>> Database::recordings(Fill fill) {
  auto fn = [fill = std::move(fill)](Connection& c) {
    RecordListing rows(c);
    fill(rows);
    return std::move(rows.out);
  };
  co_return co_await pool_->run(std::move(fn));
}

Awaitable<std::string> Database::recordings_text(Fill fill, std::int64_t limit, Fields fields) {
  auto fn = [fill = std::move(fill), limit, fields](Connection& c) {
    TextListing rows(c, limit, fields);
    fill(rows);
    return std::move(rows).finish();
  };
  // A short list of summaries (a page of the dashboard's list) reads a few rows without their long
  // texts: less work than the hand-off to a pool thread and back, which was a third of its time.
  // It runs here when a connection is idle and the database not locked, else on the pool.
  if (fields == Fields::Summary && limit >= 0 && limit <= kHereRows) co_return co_await pool_->run_here(std::move(fn));
  co_return co_await pool_->run(std::move(fn));
}

Awaitable<void> Database::checkpoint() {
  std::string sql = "PRAGMA wal_checkpoint(PASSIVE)";
  std::vector<Param> none;
  co_await execute(std::move(sql), std::move(none));
}

Awaitable<std::optional<Recording>> Database::get_recording(std::string id) {
  Select s{"SELECT * FROM recordings WHERE id = ?1", {std::move(id)}};
  auto rows = co_await select<std::vector<Recording>>(std::move(s));
  if (rows.empty()) co_return std::nullopt;
  co_return std::move(rows.front());
}

Select insert_statement(const Recording& r) {
  static const std::string sql = [] {
    std::string columns, values;
    int n = 0;
    for_each_column([&](const auto& f) {
      if (n) columns += ", ", values += ", ";
      columns += f.name;
      values += "?" + std::to_string(++n);
    });
    return "INSERT OR REPLACE INTO recordings (" + columns + ") VALUES (" + values + ")";
  }();
  std::vector<Param> params;
  params.reserve(row::kFieldCount);
  for_each_column([&](const auto& f) { params.push_back(stored(r.*f.member)); });
  return {sql, std::move(params)};
}

Awaitable<void> Database::create_recording(Recording r) {
  auto insert = insert_statement(r);
  co_await execute(std::move(insert.sql), std::move(insert.params));
}

Awaitable<void> Database::update_recording(Recording r) {
  // The row is named by its key (?1); every column but the fixed ones is written.
  static const std::string update = [] {
    std::string key, sets;
    int n = 1;
    for_each_column([&](const auto& f) {
      if (f.is(row::kKey)) key = f.name;
      if (f.is(row::kFixed)) return;
      if (!sets.empty()) sets += ", ";
      sets += std::string(f.name) + " = ?" + std::to_string(++n);
    });
    return "UPDATE recordings SET " + sets + " WHERE " + key + " = ?1";
  }();
  std::vector<Param> params;
  params.reserve(row::kFieldCount);
  for_each_column([&](const auto& f) {
    if (f.is(row::kKey)) params.insert(params.begin(), stored(r.*f.member));
    else if (!f.is(row::kFixed)) params.push_back(stored(r.*f.member));
  });
  std::string sql = update;
  co_await execute(std::move(sql), std::move(params));
}

Awaitable<void> Database::delete_recording(std::string id) {
  std::string sql = "DELETE FROM recordings WHERE id = ?1";
  std::vector<Param> params{std::move(id)};
  co_await execute(std::move(sql), std::move(params));
}

Awaitable<void> Database::set_notes(std::string id, std::string notes) {
  std::string sql = "UPDATE recordings SET notes = ?2 WHERE id = ?1 AND notes IS NOT ?2";
  std::vector<Param> params{std::move(id), std::move(notes)};
  co_await execute(std::move(sql), std::move(params));
}

Awaitable<void> Database::set_title(std::string id, std::string title, core::time::Nanos visited_at) {
  std::string sql = "UPDATE recordings SET title = ?2, visited_at = ?3 WHERE id = ?1";
  std::vector<Param> params{std::move(id), std::move(title), stored_time(visited_at)};
  co_await execute(std::move(sql), std::move(params));
}

Awaitable<void> Database::append_transcript_line(std::string id, std::string line) {
  // The row is rewritten whole, and the pages it leaves hold the transcript's earlier prefix,
  // which the row still holds: those need not be overwritten with zeros (secure_delete, which
  // Debian's SQLite has on, doubled the log a line writes). Other statements keep it on.
  auto append = [id = std::move(id), line = std::move(line)](Connection& c) {
    c.execute("PRAGMA secure_delete = FAST", {});
    struct Restore {
      Connection& c;
      ~Restore() {
        try {
          c.execute("PRAGMA secure_delete = ON", {});
        } catch (const core::Error&) {
          // Only fails when the connection is unusable, and the pool then drops it.
        }
      }
    } restore{c};
    c.execute("UPDATE recordings SET transcript = CASE WHEN transcript IS NULL OR transcript = '' THEN ?2 "
              "ELSE transcript || char(10) || ?2 END WHERE id = ?1",
              {id, line});
  };
  // One statement (its triggers with it) that a busy database refuses before it changes anything:
  // cheaper on the calling thread than the hand-off to a pool thread and back, which was half its
  // time; busy or without an idle connection, it waits on the pool.
  co_await pool_->run_here(std::move(append));
  pool_->run_when_quiet([](Connection& c) { schema::settle_grown(c); }, pool_->limits().transcript_settle);
}

Awaitable<void> Database::settle_transcripts() {
  auto settle = [](Connection& c) { schema::settle_grown(c); };
  co_await pool_->run(std::move(settle));
}

Awaitable<void> Database::finish_recording(std::string id, Finish f) {
  std::string sql = "UPDATE recordings SET record_end = ?2, visited_at = ?3, duration = COALESCE(?4, duration), "
      "audio_path = CASE WHEN ?5 THEN audio_path ELSE ?6 END WHERE id = ?1";
  std::vector<Param> params{std::move(id), stored_time(f.record_end), stored_time(f.visited_at), opt_int(f.duration),
       std::int64_t(f.keep_path ? 1 : 0), opt_text(f.audio_path)};
  co_await execute(std::move(sql), std::move(params));
}

Awaitable<void> Database::set_audio_path(std::string id, std::optional<std::string> path) {
  std::string sql = "UPDATE recordings SET audio_path = ?2 WHERE id = ?1 AND audio_path IS NOT ?2";
  std::vector<Param> params{std::move(id), path ? Param(std::move(*path)) : Param(nullptr)};
  co_await execute(std::move(sql), std::move(params));
}

template <class Out>
Awaitable<Out> Database::listing(Fill fill, std::int64_t limit, Fields fields) {
  if constexpr (std::is_same_v<Out, std::string>)
    co_return co_await recordings_text(std::move(fill), limit, fields);
  else
    co_return co_await recordings(std::move(fill));
}

template <class Out>
Awaitable<Out> Database::select(Select s, Fields fields) {
  std::int64_t limit = s.limit;
  Fill one = [s = std::move(s)](Listing& rows) { rows.add(s); };
  co_return co_await listing<Out>(std::move(one), limit, fields);
}

namespace {

Select list_select(std::int64_t limit, std::int64_t offset) {
  return {"SELECT * FROM recordings\nORDER BY created_at DESC\nLIMIT ?1 OFFSET ?2", {limit, offset}, limit};
}

Select recent_select(std::int64_t limit) {
  return {"SELECT * FROM recordings\nORDER BY visited_at DESC\nLIMIT ?1", {limit}, limit};
}

Select favorite_select() {
  return {"SELECT * FROM recordings\nWHERE is_favorite = 1\nORDER BY visited_at DESC", {}, -1};
}

Select date_range_select(const std::string& start, const std::string& end, std::int64_t limit) {
  auto s = parse_bound(start);
  auto e = parse_bound(end);
  return {"SELECT * FROM recordings\nWHERE created_at >= ?1 AND created_at <= ?2\nORDER BY created_at DESC\nLIMIT ?3",
          {stored_time(s), stored_time(e), limit},
          limit};
}

}  // namespace

template <class Out>
Awaitable<Out> Database::search(std::string query, std::int64_t limit, Fields fields, std::int64_t offset) {
  // The query is not escaped: "%" and "_" in it act as wildcards. When the pattern holds a run of
  // three characters or more the trigram index can pick the candidates, and the same LIKE decides.
  std::string pattern = "%" + query + "%";
  // A later page: the plans find the rows up to its end, and the listing leaves out those before
  // it, so that each row is answered once.
  const std::int64_t skip = std::clamp<std::int64_t>(offset, 0, std::numeric_limits<std::int64_t>::max() / 2);
  const std::int64_t page = limit;
  if (limit >= 0) limit = std::min(limit, std::numeric_limits<std::int64_t>::max() / 2) + skip;
  Select scan{std::string(kSearchScan), {pattern, limit}, limit};
  auto terms = trigram_terms(query);
  if (terms) {
    Select indexed{std::string(kSearchIndexed), {pattern, limit, *terms}, limit};
    // Both plans walk the rows newest first until the limit; the index spares the LIKE on rows
    // that hold no candidate, but first collects every candidate, which for words in nearly
    // every row costs more than the walk. The newest rows tell which case it is, and are the
    // walk's first rows: none of them matching, the index answers; otherwise the walk goes on,
    // and answers when it reaches the limit within four times the walk those rows foretell. When
    // it does not (a word only the newest recordings hold), its rows are dropped and the index
    // answers, so a wrong guess costs a bounded walk. The index answers a word with few
    // candidates by their rowids, any other by its walk.
    Fill fill = [pattern, indexed, limit, skip, terms = *terms](Listing& rows) {
      rows.skip_first(skip);
      Snapshot same_rows(rows.connection());
      if (limit > 0) {
        std::int64_t hits = rows.add({std::string(kSearchNewest), {pattern, limit, kSample}});
        if (hits >= limit) return;
        if (hits > 0) {
          std::int64_t walk = std::min<std::int64_t>(4 * limit * kSample / hits, kLongestWalk);
          if (hits + rows.add({std::string(kSearchFurther), {pattern, limit - hits, kSample, walk}}) >= limit) return;
        }
        rows.clear();
        const std::int64_t few = std::min(limit, kFewCandidates);
        std::string rowids = "[";
        std::int64_t candidates = 0;
        rows.connection().each_row(std::string(kSearchCandidates), {terms, few + 1}, [&](sqlite3_stmt* s) {
          if (candidates++ > 0) rowids += ',';
          rowids += std::to_string(sqlite3_column_int64(s, 0));
        });
        if (candidates <= few) {
          rows.add({std::string(kSearchCandidateRows), {pattern, limit, rowids + "]"}});
          return;
        }
      }
      rows.add(indexed);
    };
    try {
      co_return co_await listing<Out>(std::move(fill), page, fields);
    } catch (const SqliteError& e) {
      // A missing index (a repair that failed) leaves the search to the scan.
      if (e.code() != SQLITE_ERROR) throw;
      log()->warn("Search without the trigram index: {}", e.what());
    }
  }
  Fill by_scan = [scan = std::move(scan), skip](Listing& rows) {
    rows.skip_first(skip);
    rows.add(scan);
  };
  co_return co_await listing<Out>(std::move(by_scan), page, fields);
}

Awaitable<std::vector<Recording>> Database::list_recordings(std::int64_t limit, std::int64_t offset) {
  co_return co_await select<std::vector<Recording>>(list_select(limit, offset));
}

Awaitable<std::string> Database::list_recordings_text(std::int64_t limit, std::int64_t offset, Fields fields) {
  co_return co_await select<std::string>(list_select(limit, offset), fields);
}

Awaitable<std::vector<Recording>> Database::search_recordings(std::string query, std::int64_t limit) {
  co_return co_await search<std::vector<Recording>>(std::move(query), limit);
}

Awaitable<std::string> Database::search_recordings_text(std::string query, std::int64_t limit, Fields fields,
                                                        std::int64_t offset) {
  co_return co_await search<std::string>(std::move(query), limit, fields, offset);
}

Awaitable<std::vector<Recording>> Database::get_recent_recordings(std::int64_t limit) {
  co_return co_await select<std::vector<Recording>>(recent_select(limit));
}

Awaitable<std::string> Database::get_recent_recordings_text(std::int64_t limit) {
  co_return co_await select<std::string>(recent_select(limit));
}

Awaitable<std::vector<Recording>> Database::get_favorite_recordings() {
  co_return co_await select<std::vector<Recording>>(favorite_select());
}

Awaitable<std::string> Database::get_favorite_recordings_text(Fields fields) {
  co_return co_await select<std::string>(favorite_select(), fields);
}

Awaitable<std::vector<Recording>> Database::list_recordings_by_date_range(std::string start, std::string end,
                                                                          std::int64_t limit) {
  co_return co_await select<std::vector<Recording>>(date_range_select(start, end, limit));
}

Awaitable<std::string> Database::list_recordings_by_date_range_text(std::string start, std::string end,
                                                                    std::int64_t limit) {
  co_return co_await select<std::string>(date_range_select(start, end, limit));
}

Awaitable<void> Database::toggle_favorite(std::string id) {
  // One row by its key, no trigger: cheaper here than the hand-off to a pool thread and back.
  auto toggle = [id = std::move(id)](Connection& c) {
    c.execute("UPDATE recordings\nSET is_favorite = NOT is_favorite\nWHERE id = ?1", {id});
  };
  co_await pool_->run_here(std::move(toggle));
}

Awaitable<void> Database::repair_fts() {
  log()->info("Repairing FTS index...");
  auto rebuild = [](Connection& c) { schema::rebuild_text_index(c); };
  co_await pool_->run(std::move(rebuild));
  std::string sql = "PRAGMA wal_checkpoint(TRUNCATE)";
  std::vector<Param> none;
  co_await execute(std::move(sql), std::move(none));
  log()->info("FTS repair complete");
}

Awaitable<std::vector<Recording>> Database::recordings_older_than(std::uint64_t days) {
  Select s{"SELECT * FROM recordings\nWHERE datetime(created_at) < datetime('now', ?1)\nAND is_favorite = 0\n"
           "ORDER BY created_at ASC",
           {"-" + std::to_string(days) + " days"}};
  co_return co_await select<std::vector<Recording>>(std::move(s));
}

// Page-supplied bounds ----------------------------------------------------------------------------

namespace {

struct BoundParser {
  std::string_view s;
  size_t pos = 0;

  [[noreturn]] static void fail(const char* why) { throw core::Error(why); }
  char peek() {
    if (pos >= s.size()) fail("premature end of input");
    return s[pos];
  }
  void expect(char c, char alt = 0) {
    char got = peek();
    if (got != c && (alt == 0 || got != alt)) fail("input contains invalid characters");
    ++pos;
  }
  int number(int width) {
    int v = 0;
    for (int i = 0; i < width; ++i) {
      char c = peek();
      if (!std::isdigit(static_cast<unsigned char>(c))) fail("input contains invalid characters");
      v = v * 10 + (c - '0');
      ++pos;
    }
    return v;
  }
};

}  // namespace

core::time::Nanos parse_bound(std::string_view text) {
  using namespace std::chrono;
  BoundParser p{text};
  int y = p.number(4);
  p.expect('-');
  int mo = p.number(2);
  p.expect('-');
  int d = p.number(2);
  p.expect('T', 't');
  int h = p.number(2);
  p.expect(':');
  int mi = p.number(2);
  p.expect(':');
  int sec = p.number(2);
  std::int64_t frac = 0;
  if (p.pos < text.size() && text[p.pos] == '.') {
    ++p.pos;
    int n = 0;
    while (p.pos < text.size() && std::isdigit(static_cast<unsigned char>(text[p.pos]))) {
      if (n < 9) {
        frac = frac * 10 + (text[p.pos] - '0');
        ++n;
      }
      ++p.pos;
    }
    if (n == 0) BoundParser::fail(p.pos < text.size() ? "input contains invalid characters" : "premature end of input");
    for (; n < 9; ++n) frac *= 10;
  }
  int offset = 0;
  char z = p.peek();
  if (z == 'Z' || z == 'z') {
    ++p.pos;
  } else if (z == '+' || z == '-') {
    ++p.pos;
    int oh = p.number(2);
    p.expect(':');
    int om = p.number(2);
    if (oh > 23 || om > 59) BoundParser::fail("input is out of range");
    offset = (oh * 60 + om) * (z == '-' ? -1 : 1);
  } else {
    BoundParser::fail("input contains invalid characters");
  }
  if (p.pos != text.size()) BoundParser::fail("trailing input");
  year_month_day ymd{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) BoundParser::fail("input is out of range");
  return sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) + nanoseconds(frac) - minutes(offset);
}

}  // namespace db
