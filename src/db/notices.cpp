/*
 * Stores and reads the one notice a recording may have, and turns it into JSON. Both statements
 * consult the recordings table, so a notice is neither written nor returned for a recording
 * without a row.
 */
#include "db/notices.h"

namespace db {

core::json RecordingNotice::to_json() const {
  core::json j = core::json::object();
  j["kind"] = kind;
  // A missing value is written as null, so the key is present either way.
  j["error"] = error ? core::json(*error) : core::json(nullptr);
  j["kept_seconds"] = kept_seconds;
  j["recorded_seconds"] = recorded_seconds ? core::json(*recorded_seconds) : core::json(nullptr);
  return j;
}

runtime::Awaitable<void> set_recording_notice(Database& db, std::string id, RecordingNotice n) {
  // The order here is that of ?1 to ?5 below; ?1 also serves the EXISTS test.
  std::vector<Param> params{std::move(id), std::move(n.kind),
                            n.error ? Param(std::move(*n.error)) : Param(nullptr), n.kept_seconds,
                            n.recorded_seconds ? Param(*n.recorded_seconds) : Param(nullptr)};
  // Test and write are one statement, so the recording cannot be deleted between them. Without a
  // row the SELECT yields nothing and the call still succeeds.
  auto write = db.execute(
      "INSERT OR REPLACE INTO recording_notices (recording_id, kind, error, kept_seconds, recorded_seconds) "
      "SELECT ?1, ?2, ?3, ?4, ?5 WHERE EXISTS (SELECT 1 FROM recordings WHERE id = ?1)",
      std::move(params));
  co_await std::move(write);
}

runtime::Awaitable<std::optional<RecordingNotice>> get_recording_notice(Database& db, std::string id) {
  // Joined to its recording: a notice outlives no row, also where foreign keys are not enforced.
  std::vector<Param> params{std::move(id)};
  auto read = db.query(
      "SELECT n.kind, n.error, n.kept_seconds, n.recorded_seconds FROM recording_notices n "
      "JOIN recordings r ON r.id = n.recording_id WHERE n.recording_id = ?1",
      std::move(params));
  auto rows = co_await std::move(read);
  if (rows.empty()) co_return std::nullopt;
  const auto& v = rows.front().values;
  RecordingNotice n;
  if (const auto* k = std::get_if<std::string>(&v.at(0))) n.kind = *k;
  if (const auto* e = std::get_if<std::string>(&v.at(1))) n.error = *e;
  // SQLite may hand back a number as an integer or a float: an integer 12 becomes 12.0, and NULL
  // gives none.
  auto number = [](const Value& x) -> std::optional<double> {
    if (const auto* d = std::get_if<double>(&x)) return *d;
    if (const auto* i = std::get_if<std::int64_t>(&x)) return static_cast<double>(*i);
    return std::nullopt;
  };
  // A NULL kept length reads as 0, whereas an unknown recorded length stays unset.
  n.kept_seconds = number(v.at(2)).value_or(0);
  n.recorded_seconds = number(v.at(3));
  co_return n;
}

}  // namespace db
