// One recording as stored in a row of `recordings` and as sent to the page.
#pragma once

#include "core/json.h"
#include "core/time.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace db {

// One column value of a result row.
using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string, std::vector<unsigned char>>;

// A result row: column names and values in the statement's column order.
struct Row {
  // Shared by every row of one result.
  std::shared_ptr<const std::vector<std::string>> names;
  std::vector<Value> values;
  // The value of the named column, or nullptr when the row has no such column.
  const Value* find(std::string_view name) const;
};

// One result row's columns as the conversion reads them, by the name of a column of
// `recordings`: its storage type (SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or
// SQLITE_NULL; 0 when the row has no such column), its text (asked only of a text column, and at
// most once; valid until the source moves on) and its integer (asked only of an integer column).
class Columns {
 public:
  virtual int type(std::string_view name) const = 0;
  virtual std::string_view text(std::string_view name) = 0;
  virtual std::int64_t integer(std::string_view name) const = 0;

 protected:
  ~Columns() = default;
};

// How much of each row a listing's JSON text carries.
enum class Fields {
  All,
  // Every field but the two long texts, `transcript` and `notes`: for lists that show a row by its
  // title, times, length and star and read the whole row when it is opened.
  Summary,
};

// Its fields are listed, with how each is stored and sent, in db/recording_fields.h.
struct Recording {
  std::string id;
  core::time::Nanos created_at;
  core::time::Nanos visited_at;
  std::string title;
  std::optional<std::int64_t> duration;
  std::optional<std::string> transcript;
  std::optional<std::string> audio_path;
  std::string notes;
  std::vector<std::string> participants;
  std::vector<std::string> tags;
  bool is_favorite = false;
  std::optional<core::time::Nanos> record_start;
  std::optional<core::time::Nanos> record_end;
  std::optional<std::string> event_id;
  std::optional<std::string> event_title;
  std::optional<std::int64_t> event_start_time;
  std::optional<std::int64_t> event_end_time;
  std::optional<std::string> event_attendees;
  std::optional<std::string> meeting_url;

  // Converts one row of "SELECT * FROM recordings"; empty when a base column is missing, NULL
  // where it may not be, or of another storage type. Unreadable `created_at`/`visited_at` give the
  // current time; unreadable `record_start`/`record_end` and any trouble with the event columns
  // give none.
  static std::optional<Recording> from_row(const Row& row);
  // The same, from any source of columns (a statement's current row, read in place).
  static std::optional<Recording> from_columns(Columns& row);
  // The same into `into`, reusing its strings' storage; false when the row does not convert
  // (`into` then holds a part of it). With Fields::Summary the row need not hold `transcript` and
  // `notes`, and they are left empty.
  static bool read_columns(Columns& row, Recording& into, Fields fields = Fields::All);

  // The page's form: a key for each field of db/recording_fields.h in its order, times ending in
  // "Z", absent values null.
  core::ojson to_json() const;
  // The same form written straight as JSON text, byte for byte what writing to_json() gives;
  // with Fields::Summary the keys "transcript" and "notes" are left out.
  void append_json_text(std::string& out, Fields fields = Fields::All) const;
  // Converts one row as read_columns does and appends its page form as append_json_text does,
  // the long texts (transcript and notes) written from the row where they lie rather than copied
  // into `scratch` first (a page of the library holds megabytes of them). False, with `out` as it was, when the
  // row does not convert.
  static bool append_row_json_text(Columns& row, Recording& scratch, std::string& out, Fields fields);
  // Reads the page's form: an object (required keys must be present, unknown keys ignored) or an
  // array of exactly one value for each field, in order. Throws core::Error with the reason.
  static Recording from_json(const core::json& v);

};

// A JSON array of the records' page forms, as text.
std::string json_array_text(const std::vector<Recording>& records);

}  // namespace db
