// Opening a database file that may be damaged: the damaged file is set aside, never deleted, and
// the new library gets every row that can still be read from it.
#include "db/database.h"
#include "db/log.h"
#include "db/pool.h"
#include "db/schema.h"

#include "core/time.h"

#include <sqlite3.h>

#include <map>

namespace db {

namespace fs = std::filesystem;

namespace {

bool is_damage_code(int rc) { return (rc & 0xff) == SQLITE_CORRUPT || (rc & 0xff) == SQLITE_NOTADB; }

// A connection of its own to a damaged file, for reading only: it never checkpoints the log into
// the file when it closes, so a copy set aside stays as it was.
struct Reader {
  explicit Reader(const fs::path& file) {
    if (sqlite3_open_v2(file.c_str(), &c, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return;
    sqlite3_db_config(c, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    // As the sqlite3 shell's dump does: a schema entry that cannot be read (its page damaged or
    // cut off) is passed over instead of failing every statement.
    sqlite3_exec(c, "PRAGMA query_only = ON; PRAGMA writable_schema = ON", nullptr, nullptr, nullptr);
    sqlite3_busy_timeout(c, 5000);
  }
  ~Reader() { sqlite3_close(c); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  // Runs `sql` with `bind` bound to ?1 (when given) and calls `on_row` for each row until the
  // statement ends or fails; returns SQLite's last result code.
  template <class F>
  int each(const char* sql, std::optional<std::int64_t> bind, F on_row) {
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(c, sql, -1, &s, nullptr);
    if (rc == SQLITE_OK && bind) sqlite3_bind_int64(s, 1, *bind);
    while (rc == SQLITE_OK || rc == SQLITE_ROW) {
      rc = sqlite3_step(s);
      if (rc == SQLITE_ROW) on_row(s);
    }
    sqlite3_finalize(s);
    return rc;
  }
  sqlite3* c = nullptr;
};

// The result of PRAGMA quick_check over the recordings' tables and their indexes: empty when every
// page reads as it should, else SQLite's first findings.
std::vector<std::string> page_findings(sqlite3* c) {
  std::vector<std::string> out;
  for (const char* sql : {"PRAGMA quick_check(recordings)", "PRAGMA quick_check(recording_notices)"}) {
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(c, sql, -1, &s, nullptr);
    while (rc == SQLITE_OK || rc == SQLITE_ROW) {
      rc = sqlite3_step(s);
      if (rc != SQLITE_ROW) break;
      const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
      if (t && std::string_view(t) != "ok") out.emplace_back(t);
    }
    sqlite3_finalize(s);
    if (is_damage_code(rc)) out.emplace_back(sqlite3_errstr(rc));
  }
  return out;
}

// True when SQLite reads `file` as no database at all, or finds a page of its schema, of the
// recordings or of their indexes damaged; a file it cannot open or that another program holds
// locked is not damaged.
bool is_damaged(const fs::path& file) {
  Reader r(file);
  if (!r.c) return false;
  const int rc = sqlite3_exec(r.c, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
  if (is_damage_code(rc)) return true;
  return rc == SQLITE_OK && !page_findings(r.c).empty();
}

// The rows of `table` that can still be read from a damaged file, keyed by rowid: a walk from
// each end up to the first damaged page, then every rowid up to the highest any walk or index
// names, read one by one, so that a damaged page costs only the rows it holds.
std::map<std::int64_t, Row> readable_rows(Reader& r, const std::string& table) {
  std::map<std::int64_t, Row> rows;
  std::shared_ptr<std::vector<std::string>> names;
  std::int64_t top = 0;
  auto keep = [&](sqlite3_stmt* s) {
    const std::int64_t rowid = sqlite3_column_int64(s, 0);
    top = std::max(top, rowid);
    if (rows.contains(rowid)) return;
    auto row = row_value(s, names);
    rows.emplace(rowid, std::move(row));
  };
  const std::string all = "SELECT rowid AS rowid, * FROM " + table;
  r.each((all + " ORDER BY rowid").c_str(), std::nullopt, keep);
  r.each((all + " ORDER BY rowid DESC").c_str(), std::nullopt, keep);
  // The indexes name rowids that a damaged table page hides from the walks.
  std::vector<std::string> indexes;
  r.each(("SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL AND tbl_name = '" + table + "'").c_str(),
         std::nullopt, [&](sqlite3_stmt* s) {
           if (const auto* t = sqlite3_column_text(s, 0)) indexes.emplace_back(reinterpret_cast<const char*>(t));
         });
  for (const auto& index : indexes)
    r.each(("SELECT rowid FROM " + table + " INDEXED BY \"" + index + "\"").c_str(), std::nullopt,
           [&](sqlite3_stmt* s) { top = std::max<std::int64_t>(top, sqlite3_column_int64(s, 0)); });
  const std::string one = all + " WHERE rowid = ?1";
  // A little past the highest rowid named: a damaged last page hides the rows at the end. (A
  // library's rowids run from 1 up; the bound keeps a wild one from a damaged page in reach.)
  top = std::min<std::int64_t>(top, 4'000'000);
  for (std::int64_t rowid = 1; rowid <= top + 64; ++rowid)
    if (!rows.contains(rowid)) r.each(one.c_str(), rowid, keep);
  return rows;
}

// Fills the new library (`into`, its schema made) with every recording and notice that can still
// be read from the damaged copy; returns how many recordings it got.
std::size_t take_readable_rows(Connection& into, const fs::path& damaged) {
  Reader r(damaged);
  if (!r.c) return 0;
  std::size_t taken = 0;
  for (auto& [rowid, row] : readable_rows(r, "recordings")) {
    auto rec = Recording::from_row(row);
    if (!rec) continue;
    try {
      auto insert = insert_statement(*rec);
      into.execute(insert.sql, insert.params);
      ++taken;
    } catch (const core::Error& e) {
      log()->warn("A recording read from the damaged database could not be stored: {}", e.what());
    }
  }
  for (auto& [rowid, row] : readable_rows(r, "recording_notices")) {
    std::vector<Param> params;
    for (const char* name : {"recording_id", "kind", "error", "kept_seconds", "recorded_seconds"}) {
      const auto* v = row.find(name);
      if (const auto* t = v ? std::get_if<std::string>(v) : nullptr) params.emplace_back(*t);
      else if (const auto* d = v ? std::get_if<double>(v) : nullptr) params.emplace_back(*d);
      else if (const auto* i = v ? std::get_if<std::int64_t>(v) : nullptr) params.emplace_back(*i);
      else params.emplace_back(nullptr);
    }
    try {
      into.execute("INSERT OR REPLACE INTO recording_notices (recording_id, kind, error, kept_seconds, recorded_seconds) "
                   "SELECT ?1, ?2, ?3, IFNULL(?4, 0), ?5 WHERE ?2 IS NOT NULL AND EXISTS (SELECT 1 FROM recordings WHERE id = ?1)",
                   params);
    } catch (const core::Error& e) {
      log()->warn("A recording's notice read from the damaged database could not be stored: {}", e.what());
    }
  }
  return taken;
}

// Renames `file` and its companions to "<stem>-damaged-<time><ext>"; returns the new path.
fs::path set_aside(const fs::path& file) {
  const std::string stamp = core::time::format_utc(core::time::now(), "%Y%m%d-%H%M%S");
  fs::path to;
  for (int n = 0;; ++n) {
    const std::string suffix = n ? "-" + std::to_string(n) : "";
    to = file.parent_path() / (file.stem().string() + "-damaged-" + stamp + suffix + file.extension().string());
    std::error_code ec;
    if (!fs::exists(to, ec) && !ec) break;
  }
  std::error_code ec;
  fs::rename(file, to, ec);
  if (ec) throw core::Error("Failed to set the damaged database aside as " + to.string() + ": " + ec.message());
  for (const char* companion : {"-wal", "-shm"}) {
    const fs::path from = file.string() + companion;
    if (!fs::exists(from, ec)) continue;
    fs::rename(from, to.string() + companion, ec);
    if (ec) log()->warn("Could not move {} beside the damaged database: {}", from.string(), ec.message());
  }
  return to;
}

}  // namespace

runtime::Awaitable<Opened> open_setting_aside_damaged(fs::path file, Database::Limits limits) {
  Opened out;
  std::error_code ec;
  out.fresh = fs::is_regular_file(file, ec) && fs::file_size(file, ec) == 0 && !ec;
  std::optional<core::Error> failure;
  try {
    out.db = co_await Database::open(file, limits);
    // Every page of the recordings and their indexes is read once: a damaged one otherwise fails
    // the listing, or every new recording, from some statement later on.
    auto findings = co_await out.db->damaged_pages();
    if (findings.empty()) co_return out;
    failure = core::Error(findings.front());
  } catch (const core::Error& e) {
    if (!is_damaged(file)) throw;
    failure = e;
  }
  // Its connections close before the file is moved.
  out.db.reset();
  log()->error("The database {} is damaged ({}); setting it aside", file.string(), failure->what());
  auto replaced = Database::replace_damaged(file, limits);
  out.set_aside = replaced.set_aside;
  out.read_back = replaced.read_back;
  out.fresh = true;
  out.db = co_await Database::open(file, limits);
  co_return out;
}

Replaced Database::replace_damaged(const fs::path& file, const Limits& limits) {
  Replaced out;
  out.set_aside = set_aside(file);
  log()->warn("The damaged database was kept as {}; a new one is made in its place", out.set_aside.string());
  Connection c(file.string(), limits);
  schema::create(c);
  out.read_back = take_readable_rows(c, out.set_aside);
  log()->warn("{} recording(s) were read back from the damaged database", out.read_back);
  return out;
}

void Database::on_replaced(std::function<void(const Replaced&)> told) {
  std::lock_guard l(told_m_);
  told_ = std::move(told);
}

void Database::told_replaced(Replaced r) {
  std::function<void(const Replaced&)> told;
  {
    std::lock_guard l(told_m_);
    told = told_;
  }
  if (told) told(r);
}

runtime::Awaitable<std::vector<std::string>> Database::damaged_pages() {
  auto check = [](Connection& c) { return c.with_handle(page_findings); };
  co_return co_await pool_->run(std::move(check));
}

}  // namespace db
