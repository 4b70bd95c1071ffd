#include "db/schema.h"

#include "core/log.h"
#include "db/recording_fields.h"

#include <algorithm>
#include <array>

namespace db::schema {

namespace {

constexpr const char* kTables = R"sql(
CREATE TABLE IF NOT EXISTS recordings (
  id TEXT PRIMARY KEY,
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
  visited_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
  title TEXT NOT NULL,
  duration INTEGER DEFAULT NULL,
  transcript TEXT DEFAULT NULL,
  audio_path TEXT DEFAULT NULL,
  notes TEXT NOT NULL DEFAULT '',
  is_favorite BOOLEAN NOT NULL DEFAULT FALSE,
  record_start TEXT DEFAULT NULL,
  record_end TEXT DEFAULT NULL
);
CREATE TABLE IF NOT EXISTS participants (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  email TEXT DEFAULT NULL,
  avatar_url TEXT DEFAULT NULL
);
CREATE TABLE IF NOT EXISTS recording_participants (
  recording_id TEXT NOT NULL,
  participant_id TEXT NOT NULL,
  PRIMARY KEY (recording_id, participant_id),
  FOREIGN KEY (recording_id) REFERENCES recordings(id) ON DELETE CASCADE,
  FOREIGN KEY (participant_id) REFERENCES participants(id)
);
CREATE TABLE IF NOT EXISTS tags (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE
);
CREATE TABLE IF NOT EXISTS recording_tags (
  recording_id TEXT NOT NULL,
  tag_id TEXT NOT NULL,
  PRIMARY KEY (recording_id, tag_id),
  FOREIGN KEY (recording_id) REFERENCES recordings(id) ON DELETE CASCADE,
  FOREIGN KEY (tag_id) REFERENCES tags(id)
);
CREATE TABLE IF NOT EXISTS recording_notices (
  recording_id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  error TEXT DEFAULT NULL,
  kept_seconds REAL NOT NULL DEFAULT 0,
  recorded_seconds REAL DEFAULT NULL,
  FOREIGN KEY (recording_id) REFERENCES recordings(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_recordings_created_at ON recordings(created_at DESC);
CREATE INDEX IF NOT EXISTS idx_recordings_visited_at ON recordings(visited_at DESC);
CREATE INDEX IF NOT EXISTS idx_recordings_is_favorite ON recordings(is_favorite);
CREATE INDEX IF NOT EXISTS idx_recordings_title ON recordings(title);
)sql";

// The full-text objects, each as SQLite stores its text in sqlite_master, so the stored form can
// be compared with this build's.
//
// `recordings_fts` is a standalone FTS5 table with its own copy of the text (external-content
// tables can end in "database disk image is malformed" with update triggers). `recordings_trigram`
// is a contentless trigram index over the same columns that serves the search's LIKE patterns.
// Both are keyed by the recording's rowid, so every trigger touches only its own row. A REPLACE
// deletes the old row without firing the delete trigger: the insert trigger notes the rowid of the
// row its id held and, once the new row is in and the old one is gone, removes that row's text
// (an OR IGNORE that kept the old row removes nothing). The update trigger fires only when an
// indexed column changes. The CROSS JOIN keeps the few noted rowids outside, so the full-text
// table is reached by rowid rather than scanned.
//
// A transcript that only grew (a recognised line appended) adds to the trigram index just the
// trigrams of its new end, from two characters before the old end on: a contentless index with
// detail=none keeps no positions, so the row then holds exactly the trigrams of its whole text,
// and a later 'delete' of the whole text removes them all. length() and substr() count characters
// as the trigram tokenizer reads them, and all three stop at a NUL; an old text with a NUL is never
// a prefix by that test, so it takes the full path.
//
// The full-text copy of a grown transcript is not rewritten on every line: that re-indexed the
// whole transcript (about 270 KB of log per line on a meeting-length text) while nothing reads the
// copy during a recording. The row is noted in `recordings_grown` instead, and settle_grown()
// brings every noted copy up to date once the transcript stops growing (and at every open). Any
// other change re-indexes the row at once and clears its note. The replace path of the insert
// trigger removes the old row's trigrams by its full-text copy, so the before-insert trigger first
// brings a noted copy up to date while the old row is still there.
struct Object {
  const char* name;
  const char* sql;
};
constexpr std::array<Object, 8> kTextObjects = {{
    {"recordings_replaced", "CREATE TABLE recordings_replaced (rowid INTEGER PRIMARY KEY)"},
    {"recordings_grown", "CREATE TABLE recordings_grown (rowid INTEGER PRIMARY KEY)"},
    {"recordings_fts", "CREATE VIRTUAL TABLE recordings_fts USING fts5(id UNINDEXED, title, notes, transcript)"},
    {"recordings_trigram",
     "CREATE VIRTUAL TABLE recordings_trigram USING fts5(title, notes, transcript, "
     "tokenize = 'trigram case_sensitive 0', content = '', detail = none)"},
    {"recordings_bi", R"sql(CREATE TRIGGER recordings_bi BEFORE INSERT ON recordings BEGIN
  INSERT OR IGNORE INTO recordings_replaced(rowid) SELECT rowid FROM recordings WHERE id = new.id;
  DELETE FROM recordings_fts WHERE rowid IN (SELECT g.rowid FROM recordings_replaced p
  CROSS JOIN recordings_grown g ON g.rowid = p.rowid);
  INSERT INTO recordings_fts(rowid, id, title, notes, transcript)
  SELECT r.rowid, r.id, r.title, r.notes, r.transcript FROM recordings_replaced p
  CROSS JOIN recordings_grown g ON g.rowid = p.rowid CROSS JOIN recordings r ON r.rowid = p.rowid;
  DELETE FROM recordings_grown WHERE rowid IN (SELECT rowid FROM recordings_replaced);
END)sql"},
    {"recordings_ai", R"sql(CREATE TRIGGER recordings_ai AFTER INSERT ON recordings BEGIN
  INSERT INTO recordings_trigram(recordings_trigram, rowid, title, notes, transcript)
  SELECT 'delete', f.rowid, f.title, f.notes, f.transcript FROM recordings_replaced p
  CROSS JOIN recordings_fts f ON f.rowid = p.rowid WHERE NOT EXISTS (SELECT 1 FROM recordings r WHERE r.rowid = p.rowid);
  DELETE FROM recordings_fts WHERE rowid = (SELECT p.rowid FROM recordings_replaced p
  WHERE NOT EXISTS (SELECT 1 FROM recordings r WHERE r.rowid = p.rowid));
  DELETE FROM recordings_replaced;
  INSERT OR REPLACE INTO recordings_fts(rowid, id, title, notes, transcript)
  VALUES (new.rowid, new.id, new.title, new.notes, new.transcript);
  INSERT INTO recordings_trigram(rowid, title, notes, transcript)
  VALUES (new.rowid, new.title, new.notes, new.transcript);
END)sql"},
    {"recordings_ad", R"sql(CREATE TRIGGER recordings_ad AFTER DELETE ON recordings BEGIN
  DELETE FROM recordings_fts WHERE rowid = old.rowid;
  DELETE FROM recordings_grown WHERE rowid = old.rowid;
  INSERT INTO recordings_trigram(recordings_trigram, rowid, title, notes, transcript)
  VALUES ('delete', old.rowid, old.title, old.notes, old.transcript);
END)sql"},
    {"recordings_au", R"sql(CREATE TRIGGER recordings_au AFTER UPDATE OF id, title, notes, transcript ON recordings
WHEN old.id IS NOT new.id OR old.title IS NOT new.title OR old.notes IS NOT new.notes
  OR old.transcript IS NOT new.transcript BEGIN
  DELETE FROM recordings_grown WHERE rowid IN (old.rowid, new.rowid) AND NOT (old.rowid = new.rowid
    AND old.id IS new.id AND old.title IS new.title AND old.notes IS new.notes
    AND typeof(old.transcript) = 'text' AND typeof(new.transcript) = 'text'
    AND substr(new.transcript, 1, length(old.transcript)) = old.transcript);
  INSERT OR IGNORE INTO recordings_grown(rowid) SELECT new.rowid
  WHERE old.rowid = new.rowid AND old.id IS new.id AND old.title IS new.title AND old.notes IS new.notes
    AND typeof(old.transcript) = 'text' AND typeof(new.transcript) = 'text'
    AND substr(new.transcript, 1, length(old.transcript)) = old.transcript;
  INSERT INTO recordings_trigram(rowid, transcript)
  SELECT new.rowid, substr(new.transcript, max(length(old.transcript) - 1, 1))
  WHERE EXISTS (SELECT 1 FROM recordings_grown WHERE rowid = new.rowid);
  INSERT INTO recordings_trigram(recordings_trigram, rowid, title, notes, transcript)
  SELECT 'delete', old.rowid, old.title, old.notes, old.transcript
  WHERE NOT EXISTS (SELECT 1 FROM recordings_grown WHERE rowid = new.rowid);
  INSERT INTO recordings_trigram(rowid, title, notes, transcript)
  SELECT new.rowid, new.title, new.notes, new.transcript
  WHERE NOT EXISTS (SELECT 1 FROM recordings_grown WHERE rowid = new.rowid);
  DELETE FROM recordings_fts WHERE rowid = old.rowid
  AND NOT EXISTS (SELECT 1 FROM recordings_grown WHERE rowid = new.rowid);
  INSERT OR REPLACE INTO recordings_fts(rowid, id, title, notes, transcript)
  SELECT new.rowid, new.id, new.title, new.notes, new.transcript
  WHERE NOT EXISTS (SELECT 1 FROM recordings_grown WHERE rowid = new.rowid);
END)sql"},
}};

// Brings the full-text copy of every noted row up to date with the row, and clears the notes.
constexpr const char* kSettle[] = {
    "DELETE FROM recordings_fts WHERE rowid IN (SELECT rowid FROM recordings_grown)",
    "INSERT INTO recordings_fts(rowid, id, title, notes, transcript) SELECT r.rowid, r.id, r.title, r.notes, "
    "r.transcript FROM recordings_grown g CROSS JOIN recordings r ON r.rowid = g.rowid",
    "DELETE FROM recordings_grown",
};

constexpr const char* kFill[] = {
    "INSERT INTO recordings_fts(rowid, id, title, notes, transcript) "
    "SELECT rowid, id, title, notes, transcript FROM recordings",
    "INSERT INTO recordings_trigram(rowid, title, notes, transcript) "
    "SELECT rowid, title, notes, transcript FROM recordings",
};

const auto& log() { return core::module_logger<"db">(); }

bool has_column(Connection& c, const std::string& column) {
  for (const auto& row : c.query("SELECT name FROM pragma_table_info('recordings')", {})) {
    const auto* name = std::get_if<std::string>(&row.values.at(0));
    if (name && *name == column) return true;
  }
  return false;
}

}  // namespace

namespace {

bool is_trigger(const Object& o) { return std::string_view(o.sql).starts_with("CREATE TRIGGER"); }
// The triggers' own bookkeeping: rows a statement or a growing transcript left for later. A file
// without one has nothing pending in it.
bool is_work_table(const Object& o) { return std::string_view(o.sql).starts_with("CREATE TABLE"); }

// For each full-text object of this build, in order: missing, stored in another form, or stored
// exactly as this build writes it.
enum class Stored { missing, other, same };
std::vector<Stored> stored_text_objects(Connection& c) {
  std::string sql = "SELECT name, sql FROM sqlite_master WHERE name IN (";
  std::vector<Param> names;
  for (const auto& o : kTextObjects) {
    sql += names.empty() ? "?" : ", ?";
    names.emplace_back(std::string(o.name));
  }
  auto rows = c.query(sql + ")", names);
  std::vector<Stored> out;
  for (const auto& o : kTextObjects) {
    Stored state = Stored::missing;
    for (const auto& r : rows) {
      const auto* name = std::get_if<std::string>(&r.values.at(0));
      const auto* sql = std::get_if<std::string>(&r.values.at(1));
      if (name && *name == o.name) state = sql && *sql == o.sql ? Stored::same : Stored::other;
    }
    out.push_back(state);
  }
  return out;
}

// Runs `change` inside one write transaction; a failure rolls it all back.
template <class F>
void in_transaction(Connection& c, F change) {
  c.exec_batch("BEGIN IMMEDIATE");
  try {
    change();
    c.exec_batch("COMMIT");
  } catch (...) {
    try {
      c.exec_batch("ROLLBACK");
    } catch (const core::Error&) {
      // SQLite rolled back on its own.
    }
    throw;
  }
}

}  // namespace

void rebuild_text_index(Connection& c) {
  in_transaction(c, [&] {
    // Triggers of every build first: they name the tables dropped next.
    for (const auto& o : kTextObjects)
      if (is_trigger(o)) c.exec_batch(std::string("DROP TRIGGER IF EXISTS ") + o.name);
    for (const auto& o : kTextObjects)
      if (!is_trigger(o)) c.exec_batch(std::string("DROP TABLE IF EXISTS ") + o.name);
    for (const auto& o : kTextObjects) c.exec_batch(o.sql);
    for (const char* fill : kFill) c.exec_batch(fill);
  });
}

namespace {

// Brings the full-text objects to this build's. When the tables are this build's and every
// trigger is there in another build's form, those triggers kept the same text rows, so only the
// triggers are replaced (and a work table the earlier build lacked is created); anything else (a table of another form, a trigger missing, which may
// have let the index fall behind the rows) rebuilds the index from the rows.
void update_text_index(Connection& c) {
  auto stored = stored_text_objects(c);
  bool tables_same = true, triggers_present = true, all_same = true;
  for (std::size_t i = 0; i < kTextObjects.size(); ++i) {
    all_same = all_same && stored[i] == Stored::same;
    if (is_trigger(kTextObjects[i])) triggers_present = triggers_present && stored[i] != Stored::missing;
    else if (!(is_work_table(kTextObjects[i]) && stored[i] == Stored::missing))
      tables_same = tables_same && stored[i] == Stored::same;
  }
  if (all_same) return;
  if (tables_same && triggers_present) {
    log()->info("Updating the full-text triggers of an earlier version");
    in_transaction(c, [&] {
      for (const auto& o : kTextObjects)
        if (is_trigger(o)) c.exec_batch(std::string("DROP TRIGGER ") + o.name);
      for (std::size_t i = 0; i < kTextObjects.size(); ++i)
        if (is_work_table(kTextObjects[i]) && stored[i] == Stored::missing) c.exec_batch(kTextObjects[i].sql);
      for (const auto& o : kTextObjects)
        if (is_trigger(o)) c.exec_batch(o.sql);
    });
    return;
  }
  // A file of an earlier build: its text rows are rebuilt once, keyed by the rowids.
  if (!c.query("SELECT 1 FROM sqlite_master WHERE name = 'recordings_fts'", {}).empty())
    log()->info("Rebuilding the full-text index of an earlier version");
  rebuild_text_index(c);
}

}  // namespace

void settle_grown(Connection& c) {
  if (c.query("SELECT 1 FROM recordings_grown LIMIT 1", {}).empty()) return;
  in_transaction(c, [&] {
    for (const char* step : kSettle) c.exec_batch(step);
  });
}

void create(Connection& c) {
  c.exec_batch("PRAGMA foreign_keys = ON");
  try {
    c.exec_batch(kTables);
  } catch (const core::Error& e) {
    throw e.with_context("Failed to create the schema: ");
  }
  // Each column added since the table's first form, in order, once: when the table lacks it.
  row::for_each_field([&](const auto& f) {
    if (!f.is(row::kAdded)) return;
    const std::string column(f.name);
    try {
      if (!has_column(c, column))
        c.exec_batch("ALTER TABLE recordings ADD COLUMN " + column + " " + std::string(f.declaration));
    } catch (const core::Error& e) {
      throw e.with_context("Failed to add column " + column + ": ");
    }
  });
  try {
    c.exec_batch("CREATE INDEX IF NOT EXISTS idx_recordings_event_id ON recordings(event_id)");
    update_text_index(c);
    // Transcripts that grew until the last run ended.
    settle_grown(c);
  } catch (const core::Error& e) {
    throw e.with_context("Failed to create the schema: ");
  }
  try {
    c.exec_batch("PRAGMA wal_checkpoint(TRUNCATE)");
  } catch (const core::Error& e) {
    // Only keeps the log short; the database works without it.
    log()->warn("WAL checkpoint at open failed: {}", e.what());
  }
}

}  // namespace db::schema
