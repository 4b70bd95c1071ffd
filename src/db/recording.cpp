#include "db/recording.h"

#include "core/error.h"
#include "core/log.h"
#include "core/utf8.h"
#include "dispatch/decode.h"

#include <sqlite3.h>

#include <array>
#include <bit>
#include <cstring>

namespace db {

using core::json;
using core::time::Nanos;

const Value* Row::find(std::string_view name) const {
  if (!names) return nullptr;
  for (size_t i = 0; i < names->size(); ++i)
    if ((*names)[i] == name) return &values[i];
  return nullptr;
}

namespace {

// Base columns: missing or mistyped fails the conversion.
struct Fail {};

std::string_view req_text(Columns& r, std::string_view col) {
  if (r.type(col) != SQLITE_TEXT) throw Fail{};
  return r.text(col);
}

void assign(std::optional<std::string>& into, std::optional<std::string_view> v) {
  if (!v)
    into.reset();
  else if (into)
    into->assign(*v);
  else
    into.emplace(*v);
}

template <class T>
T read(Columns& r, std::string_view col) {
  if constexpr (std::is_same_v<T, std::string_view>)
    return r.text(col);
  else
    return r.integer(col);
}

template <class T>
constexpr int kStorage = std::is_same_v<T, std::string_view> ? SQLITE_TEXT : SQLITE_INTEGER;

template <class T>
std::optional<T> opt_base(Columns& r, std::string_view col) {
  int type = r.type(col);
  if (type == 0) throw Fail{};
  if (type == SQLITE_NULL) return std::nullopt;
  if (type != kStorage<T>) throw Fail{};
  return read<T>(r, col);
}

// Event columns never fail the conversion.
template <class T>
std::optional<T> opt_lenient(Columns& r, std::string_view col) {
  if (r.type(col) != kStorage<T>) return std::nullopt;
  return read<T>(r, col);
}

// A Row's values as columns.
class RowColumns final : public Columns {
 public:
  explicit RowColumns(const Row& row) : row_(row) {}
  int type(std::string_view name) const override {
    const Value* v = row_.find(name);
    if (!v) return 0;
    static constexpr int kTypes[] = {SQLITE_NULL, SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB};
    return kTypes[v->index()];
  }
  std::string_view text(std::string_view name) override { return std::get<std::string>(*row_.find(name)); }
  std::int64_t integer(std::string_view name) const override { return std::get<std::int64_t>(*row_.find(name)); }

 private:
  const Row& row_;
};

std::optional<Nanos> opt_time(std::optional<std::string_view> s) {
  return s ? core::time::parse_rfc3339(*s) : std::nullopt;
}

// Text for the page: bytes that are not UTF-8 (written by another tool) become U+FFFD, so one odd
// row cannot fail the JSON writer for a whole answer. The stored bytes stay as they are.
json text_json(const std::string& s, bool& repaired) {
  if (core::utf8::is_valid(s)) return s;
  repaired = true;
  return core::utf8::to_lossy(s);
}

json opt_text(const std::optional<std::string>& v, bool& repaired) {
  return v ? text_json(*v, repaired) : json(nullptr);
}

json opt_json(const std::optional<std::int64_t>& v) { return v ? json(*v) : json(nullptr); }

json time_json(const std::optional<Nanos>& t) {
  return t ? json(core::time::to_rfc3339(*t, core::time::Offset::Z)) : json(nullptr);
}

constexpr std::array<const char*, 19> kFields = {
    "id",           "created_at",   "visited_at",       "title",          "duration",
    "transcript",   "audio_path",   "notes",            "participants",   "tags",
    "is_favorite",  "record_start", "record_end",       "event_id",       "event_title",
    "event_start_time", "event_end_time", "event_attendees", "meeting_url"};

std::string type_of(const json& v) { return core::describe_json(v); }

[[noreturn]] void bad_type(const char* field, const json& v, const char* expected) {
  throw core::Error("invalid type: " + type_of(v) + ", expected " + expected + " for field `" + field + "`");
}

// The strict readers, their failure naming the field.
template <class T>
T get(const char* f, const json& v) {
  return dispatch::decode_at<T>(v, std::string(" for field `") + f + "`");
}

std::string get_text(const char* f, const json& v) { return get<std::string>(f, v); }
std::int64_t get_i64(const char* f, const json& v) { return get<std::int64_t>(f, v); }

Nanos get_time(const char* f, const json& v) {
  auto s = get_text(f, v);
  auto t = core::time::parse_rfc3339(s);
  if (!t) throw core::Error("invalid date-time `" + s + "` for field `" + f + "`");
  return *t;
}

std::vector<std::string> get_list(const char* f, const json& v) { return get<std::vector<std::string>>(f, v); }

template <class F>
auto get_opt(const json* v, F&& read) -> std::optional<decltype(read(json()))> {
  if (!v || v->is_null()) return std::nullopt;
  return read(*v);
}

}  // namespace

std::optional<Recording> Recording::from_row(const Row& row) {
  RowColumns columns(row);
  return from_columns(columns);
}

std::optional<Recording> Recording::from_columns(Columns& row) {
  Recording r;
  if (!read_columns(row, r)) return std::nullopt;
  return r;
}

bool Recording::read_columns(Columns& row, Recording& r, Fields fields) {
  try {
    r.id.assign(req_text(row, "id"));
    auto created = core::time::parse_rfc3339(req_text(row, "created_at"));
    auto visited = core::time::parse_rfc3339(req_text(row, "visited_at"));
    r.title.assign(req_text(row, "title"));
    const bool whole = fields == Fields::All;
    if (whole) r.notes.assign(req_text(row, "notes"));
    else r.notes.clear();
    r.duration = opt_base<std::int64_t>(row, "duration");
    if (whole) assign(r.transcript, opt_base<std::string_view>(row, "transcript"));
    else r.transcript.reset();
    assign(r.audio_path, opt_base<std::string_view>(row, "audio_path"));
    if (row.type("is_favorite") != SQLITE_INTEGER) throw Fail{};
    r.is_favorite = row.integer("is_favorite") != 0;
    r.record_start = opt_time(opt_base<std::string_view>(row, "record_start"));
    r.record_end = opt_time(opt_base<std::string_view>(row, "record_end"));
    if (!created || !visited) {
      auto now = core::time::now();
      if (!created) created = now;
      if (!visited) visited = now;
    }
    r.created_at = *created;
    r.visited_at = *visited;
    r.participants.clear();
    r.tags.clear();
    assign(r.event_id, opt_lenient<std::string_view>(row, "event_id"));
    assign(r.event_title, opt_lenient<std::string_view>(row, "event_title"));
    r.event_start_time = opt_lenient<std::int64_t>(row, "event_start_time");
    r.event_end_time = opt_lenient<std::int64_t>(row, "event_end_time");
    assign(r.event_attendees, opt_lenient<std::string_view>(row, "event_attendees"));
    assign(r.meeting_url, opt_lenient<std::string_view>(row, "meeting_url"));
    return true;
  } catch (const Fail&) {
    return false;
  }
}

namespace {

void warn_repaired(const std::string& id) {
  static auto log = core::logger("db");
  log->warn("[DB] Recording {} holds text that is not valid UTF-8; it is shown with replacement characters",
            core::log_text(core::utf8::to_lossy(id)));
}

struct TextWriter {
  std::string& out;
  bool repaired = false;
  void key(const char* k) {
    out += out.back() == '{' ? "\"" : ",\"";
    out += k;
    out += "\":";
  }
  void text(std::string_view s) {
    if (core::append_json_string(out, s)) return;
    repaired = true;
    core::append_json_string(out, core::utf8::to_lossy(s));
  }
  template <class T>
  void opt_text(const std::optional<T>& s) {
    s ? text(*s) : void(out += "null");
  }
  void opt_int(const std::optional<std::int64_t>& v) { out += v ? std::to_string(*v) : "null"; }
  void time(const std::optional<Nanos>& t) {
    t ? void(core::append_json_string(out, core::time::to_rfc3339(*t, core::time::Offset::Z))) : void(out += "null");
  }
  void list(const std::vector<std::string>& v) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      text(v[i]);
    }
    out += ']';
  }
};

}  // namespace

void Recording::append_json_text(std::string& out, Fields fields) const {
  std::optional<std::string_view> t;
  if (transcript) t = *transcript;
  write_json_text(out, fields, t, notes);
}

bool Recording::append_row_json_text(Columns& row, Recording& scratch, std::string& out, Fields fields) {
  if (!read_columns(row, scratch, Fields::Summary)) return false;
  std::optional<std::string_view> t;
  std::string_view n;
  if (fields == Fields::All) {
    try {
      n = req_text(row, "notes");
      t = opt_base<std::string_view>(row, "transcript");
    } catch (const Fail&) {
      return false;
    }
  }
  scratch.write_json_text(out, fields, t, n);
  return true;
}

void Recording::write_json_text(std::string& out, Fields fields, const std::optional<std::string_view>& transcript,
                                std::string_view notes) const {
  const bool all = fields == Fields::All;
  out += '{';
  TextWriter w{out};
  w.key("id"), w.text(id);
  w.key("created_at"), w.time(created_at);
  w.key("visited_at"), w.time(visited_at);
  w.key("title"), w.text(title);
  w.key("duration"), w.opt_int(duration);
  if (all) {
    w.key("transcript"), w.opt_text(transcript);
  }
  w.key("audio_path"), w.opt_text(audio_path);
  if (all) {
    w.key("notes"), w.text(notes);
  }
  w.key("participants"), w.list(participants);
  w.key("tags"), w.list(tags);
  w.key("is_favorite"), out += is_favorite ? "true" : "false";
  w.key("record_start"), w.time(record_start);
  w.key("record_end"), w.time(record_end);
  w.key("event_id"), w.opt_text(event_id);
  w.key("event_title"), w.opt_text(event_title);
  w.key("event_start_time"), w.opt_int(event_start_time);
  w.key("event_end_time"), w.opt_int(event_end_time);
  w.key("event_attendees"), w.opt_text(event_attendees);
  w.key("meeting_url"), w.opt_text(meeting_url);
  out += '}';
  if (w.repaired) warn_repaired(id);
}

std::string json_array_text(const std::vector<Recording>& records) {
  std::size_t size = 2;
  for (const auto& r : records)
    size += 640 + r.id.size() + r.title.size() + r.notes.size() + (r.transcript ? r.transcript->size() * 11 / 10 : 0);
  std::string out;
  out.reserve(size);
  out += '[';
  for (const auto& r : records) {
    if (out.size() > 1) out += ',';
    r.append_json_text(out);
  }
  out += ']';
  return out;
}

core::ojson Recording::to_json() const {
  using core::time::Offset;
  bool repaired = false;
  auto list = [&repaired](const std::vector<std::string>& v) {
    json out = json::array();
    for (const auto& e : v) out.push_back(text_json(e, repaired));
    return out;
  };
  core::ojson o = core::ojson::object();
  o["id"] = text_json(id, repaired);
  o["created_at"] = core::time::to_rfc3339(created_at, Offset::Z);
  o["visited_at"] = core::time::to_rfc3339(visited_at, Offset::Z);
  o["title"] = text_json(title, repaired);
  o["duration"] = opt_json(duration);
  o["transcript"] = opt_text(transcript, repaired);
  o["audio_path"] = opt_text(audio_path, repaired);
  o["notes"] = text_json(notes, repaired);
  o["participants"] = list(participants);
  o["tags"] = list(tags);
  o["is_favorite"] = is_favorite;
  o["record_start"] = time_json(record_start);
  o["record_end"] = time_json(record_end);
  o["event_id"] = opt_text(event_id, repaired);
  o["event_title"] = opt_text(event_title, repaired);
  o["event_start_time"] = opt_json(event_start_time);
  o["event_end_time"] = opt_json(event_end_time);
  o["event_attendees"] = opt_text(event_attendees, repaired);
  o["meeting_url"] = opt_text(meeting_url, repaired);
  if (repaired) warn_repaired(id);
  return o;
}

Recording Recording::from_json(const json& v) {
  std::array<const json*, 19> at{};
  if (v.is_object()) {
    for (size_t i = 0; i < kFields.size(); ++i) {
      auto it = v.find(kFields[i]);
      if (it != v.end()) at[i] = &*it;
    }
    for (size_t i : {0, 1, 2, 3, 7, 8, 9, 10})
      if (!at[i]) throw core::Error(std::string("missing field `") + kFields[i] + "`");
  } else if (v.is_array()) {
    if (v.size() < kFields.size())
      throw core::Error("invalid length " + std::to_string(v.size()) + ", expected struct Recording with 19 elements");
    if (v.size() > kFields.size())
      throw core::Error("invalid length " + std::to_string(v.size()) + ", expected 19 elements in sequence");
    for (size_t i = 0; i < kFields.size(); ++i) at[i] = &v[i];
    // Required values of the array form may not be null either.
    for (size_t i : {0, 1, 2, 3, 7, 8, 9, 10})
      if (at[i]->is_null()) bad_type(kFields[i], *at[i], "a value");
  } else {
    throw core::Error("invalid type: " + type_of(v) + ", expected struct Recording");
  }
  Recording r;
  r.id = get_text("id", *at[0]);
  r.created_at = get_time("created_at", *at[1]);
  r.visited_at = get_time("visited_at", *at[2]);
  r.title = get_text("title", *at[3]);
  r.duration = get_opt(at[4], [](const json& x) { return get_i64("duration", x); });
  r.transcript = get_opt(at[5], [](const json& x) { return get_text("transcript", x); });
  r.audio_path = get_opt(at[6], [](const json& x) { return get_text("audio_path", x); });
  r.notes = get_text("notes", *at[7]);
  r.participants = get_list("participants", *at[8]);
  r.tags = get_list("tags", *at[9]);
  r.is_favorite = get<bool>("is_favorite", *at[10]);
  r.record_start = get_opt(at[11], [](const json& x) { return get_time("record_start", x); });
  r.record_end = get_opt(at[12], [](const json& x) { return get_time("record_end", x); });
  r.event_id = get_opt(at[13], [](const json& x) { return get_text("event_id", x); });
  r.event_title = get_opt(at[14], [](const json& x) { return get_text("event_title", x); });
  r.event_start_time = get_opt(at[15], [](const json& x) { return get_i64("event_start_time", x); });
  r.event_end_time = get_opt(at[16], [](const json& x) { return get_i64("event_end_time", x); });
  r.event_attendees = get_opt(at[17], [](const json& x) { return get_text("event_attendees", x); });
  r.meeting_url = get_opt(at[18], [](const json& x) { return get_text("meeting_url", x); });
  return r;
}

}  // namespace db
