#include "db/schema.h"

#include "core/log.h"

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
CREATE INDEX IF NOT EXISTS idx_recordings_created_at ON recordings(created_at DESC);
CREATE INDEX IF NOT EXISTS idx_recordings_visited_at ON recordings(visited_at DESC);
CREATE INDEX IF NOT EXISTS idx_recordings_is_favorite ON recordings(is_favorite);
CREATE INDEX IF NOT EXISTS idx_recordings_title ON recordings(title);
)sql";

struct Migration {
  const char* column;
  const char* sql;
};
constexpr Migration kMigrations[] = {
    {"event_id", "ALTER TABLE recordings ADD COLUMN event_id TEXT DEFAULT NULL"},
    {"event_title", "ALTER TABLE recordings ADD COLUMN event_title TEXT DEFAULT NULL"},
    {"event_start_time", "ALTER TABLE recordings ADD COLUMN event_start_time INTEGER DEFAULT NULL"},
    {"event_end_time", "ALTER TABLE recordings ADD COLUMN event_end_time INTEGER DEFAULT NULL"},
    {"event_attendees", "ALTER TABLE recordings ADD COLUMN event_attendees TEXT DEFAULT NULL"},
    {"meeting_url", "ALTER TABLE recordings ADD COLUMN meeting_url TEXT DEFAULT NULL"},
};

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
struct Object {
  const char* name;
  const char* sql;
};
constexpr std::array<Object, 7> kTextObjects = {{
    {"recordings_replaced", "CREATE TABLE recordings_replaced (rowid INTEGER PRIMARY KEY)"},
    {"recordings_fts", "CREATE VIRTUAL TABLE recordings_fts USING fts5(id UNINDEXED, title, notes, transcript)"},
    {"recordings_trigram",
     "CREATE VIRTUAL TABLE recordings_trigram USING fts5(title, notes, transcript, "
     "tokenize = 'trigram case_sensitive 0', content = '', detail = none)"},
    {"recordings_bi", R"sql(CREATE TRIGGER recordings_bi BEFORE INSERT ON recordings BEGIN
  INSERT OR IGNORE INTO recordings_replaced(rowid) SELECT rowid FROM recordings WHERE id = new.id;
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
  INSERT INTO recordings_trigram(recordings_trigram, rowid, title, notes, transcript)
  VALUES ('delete', old.rowid, old.title, old.notes, old.transcript);
END)sql"},
    {"recordings_au", R"sql(CREATE TRIGGER recordings_au AFTER UPDATE OF id, title, notes, transcript ON recordings
WHEN old.id IS NOT new.id OR old.title IS NOT new.title OR old.notes IS NOT new.notes
  OR old.transcript IS NOT new.transcript BEGIN
  DELETE FROM recordings_fts WHERE rowid = old.rowid;
  INSERT OR REPLACE INTO recordings_fts(rowid, id, title, notes, transcript)
  VALUES (new.rowid, new.id, new.title, new.notes, new.transcript);
  INSERT INTO recordings_trigram(recordings_trigram, rowid, title, notes, transcript)
  VALUES ('delete', old.rowid, old.title, old.notes, old.transcript);
  INSERT INTO recordings_trigram(rowid, title, notes, transcript)
  VALUES (new.rowid, new.title, new.notes, new.transcript);
END)sql"},
}};

constexpr const char* kFill[] = {
    "INSERT INTO recordings_fts(rowid, id, title, notes, transcript) "
    "SELECT rowid, id, title, notes, transcript FROM recordings",
    "INSERT INTO recordings_trigram(rowid, title, notes, transcript) "
    "SELECT rowid, title, notes, transcript FROM recordings",
};

const auto& log() { return core::module_logger<"db">(); }

bool has_column(Connection& c, const char* column) {
  for (const auto& row : c.query("SELECT name FROM pragma_table_info('recordings')", {})) {
    const auto* name = std::get_if<std::string>(&row.values.at(0));
    if (name && *name == column) return true;
  }
  return false;
}

}  // namespace

bool text_index_current(Connection& c) {
  auto rows = c.query("SELECT name, sql FROM sqlite_master WHERE name IN (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                      {kTextObjects[0].name, kTextObjects[1].name, kTextObjects[2].name, kTextObjects[3].name,
                       kTextObjects[4].name, kTextObjects[5].name, kTextObjects[6].name});
  return std::all_of(kTextObjects.begin(), kTextObjects.end(), [&](const Object& o) {
    return std::any_of(rows.begin(), rows.end(), [&](const Row& r) {
      const auto* name = std::get_if<std::string>(&r.values.at(0));
      const auto* sql = std::get_if<std::string>(&r.values.at(1));
      return name && sql && *name == o.name && *sql == o.sql;
    });
  });
}

void rebuild_text_index(Connection& c) {
  c.exec_batch("BEGIN IMMEDIATE");
  try {
    // Triggers of every build first: they name the tables dropped next.
    for (const auto& o : kTextObjects)
      if (std::string_view(o.sql).starts_with("CREATE TRIGGER"))
        c.exec_batch(std::string("DROP TRIGGER IF EXISTS ") + o.name);
    for (const auto& o : kTextObjects)
      if (!std::string_view(o.sql).starts_with("CREATE TRIGGER"))
        c.exec_batch(std::string("DROP TABLE IF EXISTS ") + o.name);
    for (const auto& o : kTextObjects) c.exec_batch(o.sql);
    for (const char* fill : kFill) c.exec_batch(fill);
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

void create(Connection& c) {
  c.exec_batch("PRAGMA foreign_keys = ON");
  try {
    c.exec_batch(kTables);
  } catch (const core::Error& e) {
    throw e.with_context("Failed to create the schema: ");
  }
  // Each event column is added once, when the table lacks it.
  for (const auto& m : kMigrations) {
    try {
      if (!has_column(c, m.column)) c.exec_batch(m.sql);
    } catch (const core::Error& e) {
      throw e.with_context(std::string("Failed to add column ") + m.column + ": ");
    }
  }
  try {
    c.exec_batch("CREATE INDEX IF NOT EXISTS idx_recordings_event_id ON recordings(event_id)");
    if (!text_index_current(c)) {
      // A file of an earlier build: its text rows are rebuilt once, keyed by the rowids.
      if (!c.query("SELECT 1 FROM sqlite_master WHERE name = 'recordings_fts'", {}).empty())
        log()->info("Rebuilding the full-text index of an earlier version");
      rebuild_text_index(c);
    }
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
