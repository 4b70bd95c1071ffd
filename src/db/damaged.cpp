// Opening a database file that may be damaged: the damaged file is set aside, never deleted.
#include "db/database.h"
#include "db/log.h"

#include "core/time.h"

#include <sqlite3.h>

namespace db {

namespace fs = std::filesystem;

namespace {

// True when SQLite reads `file` as no database at all, or as one whose schema is corrupt; a file
// it cannot open or that another program holds locked is not damaged.
bool is_damaged(const fs::path& file) {
  sqlite3* c = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &c, SQLITE_OPEN_READONLY, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_exec(c, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
  sqlite3_close(c);
  return rc == SQLITE_NOTADB || rc == SQLITE_CORRUPT;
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
    co_return out;
  } catch (const core::Error& e) {
    if (!is_damaged(file)) throw;
    failure = e;
  }
  log()->error("The database {} is damaged ({}); setting it aside", file.string(), failure->what());
  out.set_aside = set_aside(file);
  log()->warn("The damaged database was kept as {}; a new one is made in its place", out.set_aside->string());
  out.fresh = true;
  out.db = co_await Database::open(file, limits);
  co_return out;
}

}  // namespace db
