/*
 * Turns a recording into its other forms and back: a database row into a Recording, a Recording or
 * a row into JSON, and JSON into a Recording. Each conversion walks the same list through
 * row::for_each_field, so a field's position and type there decide how it is read, checked and
 * written. Rows arrive through the Columns interface, and read_columns picks a strict or a lenient
 * reader for each field. On the way out, text that is not UTF-8 is repaired and reported in one
 * warning a record. Reading a row signals failure by its result, while reading JSON throws
 * core::Error naming the problem.
 */
#include "db/recording.h"
#include "db/recording_fields.h"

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

// A linear search, so the first of two columns with the same name wins. The pointer leads into
// this row's own values and lasts no longer than they do.
const Value* Row::find(std::string_view name) const {
  if (!names) return nullptr;
  for (size_t i = 0; i < names->size(); ++i)
    if ((*names)[i] == name) return &values[i];
  return nullptr;
}

namespace {

// Base columns: missing or mistyped fails the conversion.
struct Fail {};

// A NULL fails here just as a missing column does, since neither has the type SQLITE_TEXT.
std::string_view req_text(Columns& r, std::string_view col) {
  if (r.type(col) != SQLITE_TEXT) throw Fail{};
  return r.text(col);
}

// An engaged string is assigned in place, so a Recording reused for many rows keeps its buffer
// instead of allocating for each one.
void assign(std::optional<std::string>& into, std::optional<std::string_view> v) {
  if (!v)
    into.reset();
  else if (into)
    into->assign(*v);
  else
    into.emplace(*v);
}

// Checks nothing itself: the caller must have compared the column's type with kStorage<T> first.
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
  // Type 0 means the row has no such column, which is kept apart from a column holding NULL: the
  // first fails the row, the second reads as none.
  int type = r.type(col);
  if (type == 0) throw Fail{};
  if (type == SQLITE_NULL) return std::nullopt;
  if (type != kStorage<T>) throw Fail{};
  return read<T>(r, col);
}

// Event columns never fail the conversion.
template <class T>
std::optional<T> opt_lenient(Columns& r, std::string_view col) {
  // A missing column, a NULL and a value of another type all read as none.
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
    // Indexed by the variant's active alternative, so the order here must follow the order of the
    // alternatives in Value.
    static constexpr int kTypes[] = {SQLITE_NULL, SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB};
    return kTypes[v->index()];
  }
  // Call only after type() returned SQLITE_TEXT: an absent name would dereference null, and
  // another type makes std::get throw. The view points into the row.
  std::string_view text(std::string_view name) override { return std::get<std::string>(*row_.find(name)); }
  std::int64_t integer(std::string_view name) const override { return std::get<std::int64_t>(*row_.find(name)); }

 private:
  const Row& row_;
};

// Text that does not parse as a time gives none, not a failure.
std::optional<Nanos> opt_time(std::optional<std::string_view> s) {
  return s ? core::time::parse_rfc3339(*s) : std::nullopt;
}

// Text for the page: bytes that are not UTF-8 (written by another tool) become U+FFFD, so one odd
// row cannot fail the JSON writer for a whole answer. The stored bytes stay as they are.
json text_json(const std::string& s, bool& repaired) {
  // `repaired` is only ever set, never cleared, so one flag can gather the outcome of several
  // fields.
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

std::string type_of(const json& v) { return core::describe_json(v); }

std::string for_field(std::string_view f) { return std::string(" for field `").append(f).append("`"); }

[[noreturn]] void bad_type(std::string_view field, const json& v, const char* expected) {
  throw core::Error("invalid type: " + type_of(v) + ", expected " + expected + for_field(field));
}

// The strict reader of one field's value, its failure naming the field; an optional one reads
// a missing value or null as none.
template <class T>
T get(std::string_view f, const json* v) {
  // An optional peels off one layer and calls itself for the inner type, so an optional time still
  // goes through the time branch below.
  if constexpr (row::is_optional<T>::value) {
    if (!v || v->is_null()) return std::nullopt;
    return get<typename T::value_type>(f, v);
  } else if constexpr (std::is_same_v<T, Nanos>) {
    // Read as a string first, so a value of another type gets the type error and only bad text
    // gets the date-time one.
    auto s = get<std::string>(f, v);
    auto t = core::time::parse_rfc3339(s);
    if (!t) throw core::Error("invalid date-time `" + s + "`" + for_field(f));
    return *t;
  } else {
    // `v` must not be null here; from_json has already refused a required field that is absent.
    return dispatch::decode_at<T>(*v, for_field(f));
  }
}

// The names of the fields and whether each is required, in order.
constexpr auto kNames = [] {
  std::array<std::string_view, row::kFieldCount> names{};
  std::size_t i = 0;
  row::for_each_field([&](const auto& f) { names[i++] = f.name; });
  return names;
}();
constexpr auto kRequired = [] {
  std::array<bool, row::kFieldCount> required{};
  std::size_t i = 0;
  // Whatever is not optional is required, lists and booleans included.
  row::for_each_field([&]<class T>(const row::Field<T>&) { required[i++] = !row::is_optional<T>::value; });
  return required;
}();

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

// On false, `r` may be partly overwritten. On true, each field has been set or cleared, so a
// reused Recording carries nothing over from the row before.
bool Recording::read_columns(Columns& row, Recording& r, Fields fields) {
  const bool whole = fields == Fields::All;
  // An unreadable created_at or visited_at reads as the current time, the same for both.
  std::optional<Nanos> now;
  try {
    row::for_each_field([&]<class T>(const row::Field<T>& f) {
      T& into = r.*f.member;
      const std::string_view col = f.name;
      if constexpr (!row::kColumn<T>) {
        into.clear();
      } else if (!whole && f.is(row::kLong)) {
        // The column is not looked at, so in this mode a missing or mistyped long column does not
        // fail the row.
        into = T{};
      } else if constexpr (std::is_same_v<T, std::string>) {
        into.assign(req_text(row, col));
      } else if constexpr (std::is_same_v<T, Nanos>) {
        // Only text that does not parse falls back to the clock; a NULL or missing column still
        // fails the row.
        auto t = core::time::parse_rfc3339(req_text(row, col));
        if (!t && !now) now = core::time::now();
        into = t ? *t : *now;
      } else if constexpr (std::is_same_v<T, bool>) {
        if (row.type(col) != SQLITE_INTEGER) throw Fail{};
        into = row.integer(col) != 0;
      } else {
        // Text and times are stored as text, integers as integers.
        using Stored =
            std::conditional_t<std::is_same_v<T, std::optional<std::int64_t>>, std::int64_t, std::string_view>;
        // The kAdded flag matters only in this branch: required texts, times and booleans are
        // strict whatever their flags.
        auto v = f.is(row::kAdded) ? opt_lenient<Stored>(row, col) : opt_base<Stored>(row, col);
        if constexpr (std::is_same_v<T, std::optional<Nanos>>) into = opt_time(v);
        else if constexpr (std::is_same_v<T, std::optional<std::string>>) assign(into, v);
        else into = v;
      }
    });
    return true;
  } catch (const Fail&) {
    return false;
  }
}

namespace {

void warn_repaired(const std::string& id) {
  static auto log = core::logger("db");
  // The id may itself hold the broken bytes, so it is repaired before it is logged.
  log->warn("[DB] Recording {} holds text that is not valid UTF-8; it is shown with replacement characters",
            core::log_text(core::utf8::to_lossy(id)));
}

struct TextWriter {
  std::string& out;
  bool repaired = false;
  void key(std::string_view k) {
    // The last character tells whether a comma is due: it is `{` only before the first key,
    // because a string value ending in `{` is still closed by its quote. `out` must not be empty.
    out += out.back() == '{' ? "\"" : ",\"";
    // Written without escaping, so field names must not need it.
    out += k;
    out += "\":";
  }
  void text(std::string_view s) {
    // The second try appends to the same buffer, so it relies on a refused call having added
    // nothing.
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
  void value(const std::string& s) { text(s); }
  void value(const std::optional<std::string>& s) { opt_text(s); }
  void value(const std::optional<std::string_view>& s) { opt_text(s); }
  void value(const std::optional<std::int64_t>& v) { opt_int(v); }
  void value(Nanos t) { time(t); }
  void value(const std::optional<Nanos>& t) { time(t); }
  void value(bool b) { out += b ? "true" : "false"; }
  void value(const std::vector<std::string>& v) { list(v); }
};

// The page's form of one field's value as a JSON value.
json json_value(const std::string& s, bool& repaired) { return text_json(s, repaired); }
json json_value(const std::optional<std::string>& s, bool& repaired) { return opt_text(s, repaired); }
json json_value(const std::optional<std::int64_t>& v, bool&) { return opt_json(v); }
json json_value(Nanos t, bool&) { return core::time::to_rfc3339(t, core::time::Offset::Z); }
json json_value(const std::optional<Nanos>& t, bool&) { return time_json(t); }
json json_value(bool b, bool&) { return b; }
json json_value(const std::vector<std::string>& v, bool& repaired) {
  json out = json::array();
  for (const auto& e : v) out.push_back(text_json(e, repaired));
  return out;
}

}  // namespace

namespace {

// The long fields, which a row's page form may write from the row.
constexpr std::size_t kLongCount = [] {
  std::size_t n = 0;
  row::for_each_field([&](const auto& f) { n += f.is(row::kLong); });
  return n;
}();

// Writes the page form of `r`, each long field's text given by `long_text(field)`.
template <class LongText>
void write_json_text(const Recording& r, std::string& out, Fields fields, LongText&& long_text) {
  // `long_text` is called once for each long field, in field order, and not at all for a summary;
  // append_row_json_text counts on this.
  const bool all = fields == Fields::All;
  out += '{';
  TextWriter w{out};
  row::for_each_field([&](const auto& f) {
    if (f.is(row::kLong)) {
      // A summary leaves out the key as well, rather than writing null.
      if (!all) return;
      w.key(f.name);
      w.value(long_text(f));
    } else {
      w.key(f.name);
      w.value(r.*f.member);
    }
  });
  out += '}';
  if (w.repaired) warn_repaired(r.id);
}

}  // namespace

void Recording::append_json_text(std::string& out, Fields fields) const {
  // Returns a reference, so long texts are not copied on their way to the writer.
  write_json_text(*this, out, fields, [this](const auto& f) -> const auto& { return this->*f.member; });
}

// Long texts go from the row to `out` as views, without a copy into `scratch`, so the row must
// stay on its current position until this returns. Writing starts only after all columns have
// passed, so a false result leaves `out` unchanged.
bool Recording::append_row_json_text(Columns& row, Recording& scratch, std::string& out, Fields fields) {
  if (!read_columns(row, scratch, Fields::Summary)) return false;
  std::array<std::optional<std::string_view>, kLongCount> texts;
  if (fields == Fields::All) {
    try {
      std::size_t i = 0;
      row::for_each_field([&]<class T>(const row::Field<T>& f) {
        // A long field is a text, required or not.
        if (!f.is(row::kLong)) return;
        if constexpr (std::is_same_v<T, std::string>) texts[i++] = req_text(row, f.name);
        else if constexpr (std::is_same_v<T, std::optional<std::string>>)
          texts[i++] = opt_base<std::string_view>(row, f.name);
      });
    } catch (const Fail&) {
      return false;
    }
  }
  std::size_t next = 0;
  // Hands out the views in the order they were collected above, one for each call.
  write_json_text(scratch, out, fields, [&](const auto&) { return texts[next++]; });
  return true;
}

std::string json_array_text(const std::vector<Recording>& records) {
  // An estimate to avoid regrowing the string: 2 for the brackets, then for each record 640 plus
  // its texts, the transcript with a tenth more for escapes. An id of 36, a title of 20, no notes
  // and a transcript of 1000 give 640 + 36 + 20 + 1100 = 1796. Longer output still fits, at the
  // cost of a reallocation.
  std::size_t size = 2;
  for (const auto& r : records)
    size += 640 + r.id.size() + r.title.size() + r.notes.size() + (r.transcript ? r.transcript->size() * 11 / 10 : 0);
  std::string out;
  out.reserve(size);
  out += '[';
  for (const auto& r : records) {
    // A size of 1 is the opening bracket alone, so the first record gets no comma.
    if (out.size() > 1) out += ',';
    r.append_json_text(out);
  }
  out += ']';
  return out;
}

core::ojson Recording::to_json() const {
  bool repaired = false;
  core::ojson o = core::ojson::object();
  row::for_each_field([&](const auto& f) { o[std::string(f.name)] = json_value(this->*f.member, repaired); });
  if (repaired) warn_repaired(id);
  return o;
}

Recording Recording::from_json(const json& v) {
  constexpr std::size_t n = row::kFieldCount;
  // Points into `v`, one slot for each field in list order; null marks an absent key.
  std::array<const json*, n> at{};
  if (v.is_object()) {
    for (size_t i = 0; i < n; ++i) {
      auto it = v.find(kNames[i]);
      // Keys that match no field are ignored. A key given as null counts as present, and get()
      // judges it later.
      if (it != v.end()) at[i] = &*it;
    }
    for (size_t i = 0; i < n; ++i)
      if (kRequired[i] && !at[i]) throw core::Error(std::string("missing field `").append(kNames[i]).append("`"));
  } else if (v.is_array()) {
    // The array form is positional and must have exactly one element for each field.
    if (v.size() < n)
      throw core::Error("invalid length " + std::to_string(v.size()) + ", expected struct Recording with " +
                        std::to_string(n) + " elements");
    if (v.size() > n)
      throw core::Error("invalid length " + std::to_string(v.size()) + ", expected " + std::to_string(n) +
                        " elements in sequence");
    for (size_t i = 0; i < n; ++i) at[i] = &v[i];
    // Required values of the array form may not be null either.
    for (size_t i = 0; i < n; ++i)
      if (kRequired[i] && at[i]->is_null()) bad_type(kNames[i], *at[i], "a value");
  } else {
    throw core::Error("invalid type: " + type_of(v) + ", expected struct Recording");
  }
  Recording r;
  std::size_t i = 0;
  // Visits the fields in the order kNames was built in, so `i` matches each field with its own
  // slot.
  row::for_each_field([&]<class T>(const row::Field<T>& f) { r.*f.member = get<T>(f.name, at[i++]); });
  return r;
}

}  // namespace db
