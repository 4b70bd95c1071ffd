// The recordings database: one SQLite file shared by every command and task through a pool of
// connections (at most 6, at least 1 kept open; WAL, synchronous NORMAL, foreign keys on, 15 s busy
// timeout). Statements run on the pool's own threads (the favourite switch on the caller's when it
// need not wait); every operation is one statement with bound parameters, so a failure leaves the
// database as it was.
#pragma once

// A database file that SQLite cannot read as one, or in which the start-up's read of every page of
// the recordings and their indexes finds a damaged one, is renamed beside itself,
// "recordings-damaged-<UTC time>.db" with its log and index, never deleted, and a new one is made
// with every row still readable from it (`db::open_setting_aside_damaged`). A statement that meets
// a damaged page later has the library replaced the same way (every connection closed meanwhile)
// and then runs again on the new file. Then, at every start (after a later replacement, once
// nothing records),
// every recording folder without a row gets one again from its files (`relist_recording_folders`),
// and the main window's page shows "library-rebuilt" {"message"} in a dialog.
//
// Commits are synced to the disk within `Limits::wal_sync` (1 s) by one sync of the write-ahead log
// for all of them (synchronous NORMAL syncs only at checkpoints).
//
// Transcript lines never wait on the database: the client's `append_line` queues them
// (`Database::queue_transcript_line`), and one writer appends them in order, retrying while the
// database is busy, locked or full (`db::retry_while_transient`); the stop task retries its read
// and finish of the row the same way and waits for the queue before its checkpoint.
//
// An appended transcript line adds to the trigram index only the trigrams of the transcript's new
// end; the full-text copy of a grown transcript is noted in `recordings_grown` and brought up to
// date once the transcript has had no line for `Limits::transcript_settle` (10 s), when the
// database closes, or at the next open. A commit that grows the write-ahead log past 1000 pages
// gets its passive checkpoint on a pool thread instead of inside that commit.

#include "core/error.h"
#include "db/recording.h"
#include "runtime/runtime.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <exception>
#include <string>
#include <vector>

namespace db {

// A failure reported by SQLite: its message, and its extended result code (SQLITE_CONSTRAINT_UNIQUE,
// SQLITE_BUSY, ...) so callers can tell failures apart without reading the text.
class SqliteError : public core::Error {
 public:
  SqliteError(const std::string& msg, int extended_code) : core::Error(msg), code_(extended_code) {}
  int extended_code() const { return code_; }
  // The primary result code (SQLITE_ERROR, SQLITE_BUSY, ...).
  int code() const { return code_ & 0xff; }

 private:
  int code_;
};

// A parameter bound to ?1, ?2, ... in order.
using Param = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

class Pool;
class Connection;
class Listing;
class Database;

// The database as the start-up found it.
struct Opened {
  std::shared_ptr<Database> db;
  // Where a damaged file was moved before a new one was made in its place.
  std::optional<std::filesystem::path> set_aside;
  // A new, empty library: the file was set aside, or held nothing at all (0 bytes).
  bool fresh = false;
  // The recordings the new library got from the damaged file.
  std::size_t read_back = 0;
};

// A listing's statement; `limit` bounds its rows (negative: none).
struct Select {
  std::string sql;
  std::vector<Param> params;
  std::int64_t limit = -1;
};

// The statement that stores a whole record (insert or replace of its row).
Select insert_statement(const Recording& r);
// The start of a summary's statement: every column but the long texts, "SELECT ... FROM
// recordings". Reading the transcript and notes of each row only to drop them walks every
// overflow page they fill.
const std::string& summary_select();

// A damaged library replaced while the program runs: where the damaged file was kept, and how many
// recordings the new one got from it.
struct Replaced {
  std::filesystem::path set_aside;
  std::size_t read_back = 0;
};

// True for a failure that waiting may mend: the database busy or locked (another program holds
// it), no free connection in time, a full disk or an I/O error.
bool is_transient(const std::exception& e);

// Runs `attempt` until it succeeds or fails for a reason that waiting does not mend, which is
// thrown. After each transient failure `on_retry` gets it and the number of attempts so far, and
// the next attempt follows a pause growing from 250 ms to 5 s.
runtime::Awaitable<void> retry_while_transient(std::function<runtime::Awaitable<void>()> attempt,
                                               std::function<void(const core::Error&, int)> on_retry);

class Database : public std::enable_shared_from_this<Database> {
 public:
  struct Limits {
    std::size_t max_connections = 6;
    std::size_t min_connections = 1;
    std::chrono::milliseconds acquire_timeout{30000};
    std::chrono::milliseconds idle_timeout{10 * 60 * 1000};
    std::chrono::milliseconds max_lifetime{30 * 60 * 1000};
    std::chrono::milliseconds busy_timeout{15000};
    // How long a transcript must go without a new line before its full-text copy is brought up
    // to date (see append_transcript_line).
    std::chrono::milliseconds transcript_settle{10000};
    // How long the database goes without a statement before the memory its statements freed goes
    // back to the system (the free pages inside every heap and its threads' free tops): the rows
    // built there stay resident otherwise, up to the allocator's trim threshold on each thread
    // (lib/allocator.h), while a burst of statements reuses them.
    std::chrono::milliseconds idle_give_back{5000};
    // How long a commit may stay in the write-ahead log unsynced: with synchronous NORMAL a commit
    // is not synced by itself, so a power cut during a recording would lose its transcript lines
    // and edits since the last checkpoint. One sync covers every commit of that time, as the WAV
    // files are synced every 2 s.
    std::chrono::milliseconds wal_sync{1000};
  };

  // Opens (creating when missing) the database file, creates the schema and applies the
  // migrations. Throws core::Error when the folder, the file or the schema cannot be made; a
  // migration may fail only because its column exists already.
  static runtime::Awaitable<std::shared_ptr<Database>> open(std::filesystem::path file, Limits limits);
  static runtime::Awaitable<std::shared_ptr<Database>> open(std::filesystem::path file) {
    return open(std::move(file), Limits{});
  }

  ~Database();

  // PRAGMA wal_checkpoint(PASSIVE).
  runtime::Awaitable<void> checkpoint();
  runtime::Awaitable<std::optional<Recording>> get_recording(std::string id);
  // Insert or replace of the whole row (participants and tags are not stored).
  runtime::Awaitable<void> create_recording(Recording r);
  // Every column but id, created_at and record_start, keyed by the record's id.
  runtime::Awaitable<void> update_recording(Recording r);
  runtime::Awaitable<void> delete_recording(std::string id);
  // The edits of one field: each writes only its own columns, so the transcript lines and the
  // stop's fields that land meanwhile stay. No row, no change.
  runtime::Awaitable<void> set_notes(std::string id, std::string notes);
  // The title, and the visit time (the recording was just looked at).
  runtime::Awaitable<void> set_title(std::string id, std::string title, core::time::Nanos visited_at);

  // Appends `line` to the recording's transcript in one statement that touches no other column:
  // an empty or NULL transcript becomes `line`, otherwise a line break and `line` are added. The
  // trigram index takes the new line at once; the full-text copy of the transcript (which nothing
  // reads while a recording runs) is brought up to date once `transcript_settle` passes without
  // a further line, and at the next open.
  runtime::Awaitable<void> append_transcript_line(std::string id, std::string line);
  // Queues `line` for the recording's transcript and returns at once. The lines are written in
  // the order they were queued, each with append_transcript_line; a line the database refuses for
  // a while (locked by another program, a full disk) is tried again until it is written, so a
  // running recording never waits on the database. A line refused for good is dropped and logged.
  void queue_transcript_line(std::string id, std::string line);
  // Completes once no queued line is left to write.
  runtime::Awaitable<void> transcript_lines_written();
  // Brings the full-text copy of every transcript that grew up to date now, instead of after the
  // quiet period.
  runtime::Awaitable<void> settle_transcripts();
  // What finishing a stopped recording writes, and nothing else: end and visit time, the duration
  // when given (otherwise the stored one stays) and the audio path (unchanged when `keep_path`).
  struct Finish {
    core::time::Nanos record_end;
    core::time::Nanos visited_at;
    std::optional<std::int64_t> duration;
    bool keep_path = false;
    std::optional<std::string> audio_path;
  };
  runtime::Awaitable<void> finish_recording(std::string id, Finish f);
  // Stores `path` (none: no audio path) as the audio path unless the row holds it already; no
  // row, no change.
  runtime::Awaitable<void> set_audio_path(std::string id, std::optional<std::string> path);

  runtime::Awaitable<std::vector<Recording>> list_recordings(std::int64_t limit, std::int64_t offset);
  runtime::Awaitable<std::vector<Recording>> search_recordings(std::string query, std::int64_t limit);
  runtime::Awaitable<std::vector<Recording>> get_recent_recordings(std::int64_t limit);
  runtime::Awaitable<std::vector<Recording>> get_favorite_recordings();
  // Bounds are RFC 3339 texts with any offset; throws core::Error with the parser's message.
  runtime::Awaitable<std::vector<Recording>> list_recordings_by_date_range(std::string start, std::string end,
                                                                           std::int64_t limit);
  // The same listings as the page's JSON array text, byte for byte json_array_text() of their
  // records, written from the rows as they are read without holding the records; with
  // Fields::Summary each row without its long texts.
  runtime::Awaitable<std::string> list_recordings_text(std::int64_t limit, std::int64_t offset,
                                                       Fields fields = Fields::All);
  // `offset` rows of the search's answer are left out before its `limit`.
  runtime::Awaitable<std::string> search_recordings_text(std::string query, std::int64_t limit,
                                                         Fields fields = Fields::All, std::int64_t offset = 0);
  runtime::Awaitable<std::string> get_recent_recordings_text(std::int64_t limit);
  runtime::Awaitable<std::string> get_favorite_recordings_text(Fields fields = Fields::All);
  runtime::Awaitable<std::string> list_recordings_by_date_range_text(std::string start, std::string end,
                                                                     std::int64_t limit);
  runtime::Awaitable<void> toggle_favorite(std::string id);
  // Drops and rebuilds the full-text table and its triggers.
  runtime::Awaitable<void> repair_fts();
  // Non-favourite recordings created more than `days` days ago, oldest first.
  runtime::Awaitable<std::vector<Recording>> recordings_older_than(std::uint64_t days);

  // Runs one statement and returns its rows / the number of rows it changed.
  runtime::Awaitable<std::vector<Row>> query(std::string sql, std::vector<Param> params = {});
  runtime::Awaitable<std::int64_t> execute(std::string sql, std::vector<Param> params = {});

  // Reads every page of the recordings, their notices and their indexes (PRAGMA quick_check of
  // those tables); returns SQLite's findings, none when every page reads as it should.
  runtime::Awaitable<std::vector<std::string>> damaged_pages();

  // Sets the damaged `file` aside and makes a new one in its place with every row still readable
  // from it. No connection to the file may be open. Throws core::Error when the file cannot be
  // moved or the new one made.
  static Replaced replace_damaged(const std::filesystem::path& file, const Limits& limits);

  // Called, on a thread of the database's own, after a statement found the file damaged and the
  // library was replaced (as at start-up) and before that statement runs again on the new one.
  void on_replaced(std::function<void(const Replaced&)> told);

  // Connections currently open (for tests).
  std::size_t open_connections() const;

 private:
  Database(std::unique_ptr<Pool> pool, runtime::Executor ex);
  void told_replaced(Replaced r);
  std::mutex told_m_;
  std::function<void(const Replaced&)> told_;
  runtime::Awaitable<void> write_queued_lines();
  // Runs a listing into its records (std::vector<Recording>) or their JSON text (std::string).
  // `fields` applies to the JSON text only.
  template <class Out>
  runtime::Awaitable<Out> select(Select s, Fields fields = Fields::All);
  template <class Out>
  runtime::Awaitable<Out> search(std::string query, std::int64_t limit, Fields fields = Fields::All,
                                 std::int64_t offset = 0);
  // A listing's statements, run on a pool thread into the listing's rows; which statement comes
  // next may follow from the rows of those before.
  using Fill = std::function<void(Listing&)>;
  // Runs `fill` into the records or the JSON text (`limit` only sizes the text).
  template <class Out>
  runtime::Awaitable<Out> listing(Fill fill, std::int64_t limit, Fields fields);
  runtime::Awaitable<std::vector<Recording>> recordings(Fill fill);
  runtime::Awaitable<std::string> recordings_text(Fill fill, std::int64_t limit, Fields fields);
  std::unique_ptr<Pool> pool_;
  // The transcript lines not yet written, oldest first, and the writer that takes them.
  struct LineQueue;
  std::unique_ptr<LineQueue> lines_;
  runtime::Executor ex_;
};

// Opens the database as Database::open does, and reads every page of the recordings and their
// indexes once. A file that SQLite cannot read as a database, or in which a page of its schema, of
// the recordings or of an index of theirs is damaged (a cut file included), is renamed beside
// itself with the time, "recordings-damaged-<UTC time>.db" (its write-ahead log and shared-memory
// index likewise, so the copy still opens as it was), never deleted; a new file is made and filled
// with every recording that can still be read from the damaged one (a damaged index costs none).
// Other failures are thrown.
runtime::Awaitable<Opened> open_setting_aside_damaged(std::filesystem::path file, Database::Limits limits = {});

// The full-text query that selects the candidates of a search for `query`: every three-character
// sequence of its literal runs (between "%" and "_"), all required. Empty when no run is three
// characters long, or the query holds a NUL or bytes that are not UTF-8: the search then scans.
std::optional<std::string> trigram_terms(std::string_view query);

// The stored time form: RFC 3339 in UTC with "+00:00".
std::string stored_time(core::time::Nanos t);

// Parses a page-supplied bound strictly (RFC 3339 date, "T", time, optional fraction, "Z" or
// +hh:mm); throws core::Error with "premature end of input", "input contains invalid characters",
// "input is out of range" or "trailing input".
core::time::Nanos parse_bound(std::string_view text);

}  // namespace db
