// The schema of the recordings database: the tables, their indexes, the column migrations and the
// full-text objects. Used by Database::open and by the repair; each function runs on the one
// connection it is given.
#pragma once

// Database failures are `db::SqliteError` with SQLite's extended result code beside the message;
// the full-text objects (table and triggers keyed by the recording's rowid, a trigram index for
// search) are written once in `db/schema.cpp`, which also migrates older files (triggers alone when
// only they changed).

#include "db/pool.h"

namespace db::schema {

// Creates the tables and indexes, adds the missing event columns and makes sure the full-text
// objects are this build's (rebuilding them from the rows when they are not). Throws core::Error.
void create(Connection& c);

// Drops the full-text tables and their triggers, creates them again and fills them from every row,
// in one transaction. Throws core::Error; a failure changes nothing.
void rebuild_text_index(Connection& c);

// Brings the full-text copy of every transcript that grew since its row was last indexed up to
// date, in one transaction; nothing to do costs one read. Throws core::Error.
void settle_grown(Connection& c);

}  // namespace db::schema
