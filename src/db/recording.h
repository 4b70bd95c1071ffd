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
  // The same, moving the row's texts out.
  static std::optional<Recording> from_row(Row&& row);

  // The page's form: the nineteen keys in field order, times ending in "Z", absent values null.
  core::ojson to_json() const;
  // The same form written straight as JSON text, byte for byte what writing to_json() gives.
  void append_json_text(std::string& out) const;
  // Reads the page's form: an object (required keys must be present, unknown keys ignored) or an
  // array of exactly nineteen values in field order. Throws core::Error with the reason.
  static Recording from_json(const core::json& v);
};

// A JSON array of the records' page forms, as text.
std::string json_array_text(const std::vector<Recording>& records);

}  // namespace db
