// The fields of a recording's row, in one table: the columns of `recordings`, the statements that
// write them, the reading of a result row and both JSON forms of the page are made from it. A
// field's member type says how it is stored and sent: text, a time (stored as RFC 3339 text), an
// integer, a flag (0 or 1), or a list (the page's form only); an optional member may be NULL or
// absent, any other is required. A new field is a member and a line here.
#pragma once

#include "db/recording.h"

#include <string_view>
#include <tuple>
#include <type_traits>

namespace db::row {

enum Role : unsigned {
  // A column of the first form of the table: missing, NULL where the member is not optional, or of
  // another storage type fails the row's conversion.
  kBase = 0,
  // A long text, left out of summaries.
  kLong = 1,
  // Set when the row is made and never by an update: the times of the start.
  kFixed = 2,
  // The row's key: fixed, and what an update names the row by.
  kKey = 2 | 4,
  // A column added to the table later (by its `declaration`): a value of another storage type
  // reads as none rather than failing the row.
  kAdded = 8,
};

template <class T>
struct Field {
  T Recording::*member;
  // The column's name and the page's key.
  std::string_view name;
  unsigned role = kBase;
  // The column's type and default, for a column added later.
  std::string_view declaration = {};

  constexpr bool is(Role r) const { return (role & r) == r; }
};

// A list is the page's form only: the row reads it empty.
template <class T>
inline constexpr bool kColumn = !std::is_same_v<T, std::vector<std::string>>;

// In the page's order, which is also the order of the table's columns.
inline constexpr std::tuple kFields{
    Field{&Recording::id, "id", kKey},
    Field{&Recording::created_at, "created_at", kFixed},
    Field{&Recording::visited_at, "visited_at"},
    Field{&Recording::title, "title"},
    Field{&Recording::duration, "duration"},
    Field{&Recording::transcript, "transcript", kLong},
    Field{&Recording::audio_path, "audio_path"},
    Field{&Recording::notes, "notes", kLong},
    Field{&Recording::participants, "participants"},
    Field{&Recording::tags, "tags"},
    Field{&Recording::is_favorite, "is_favorite"},
    Field{&Recording::record_start, "record_start", kFixed},
    Field{&Recording::record_end, "record_end"},
    Field{&Recording::event_id, "event_id", kAdded, "TEXT DEFAULT NULL"},
    Field{&Recording::event_title, "event_title", kAdded, "TEXT DEFAULT NULL"},
    Field{&Recording::event_start_time, "event_start_time", kAdded, "INTEGER DEFAULT NULL"},
    Field{&Recording::event_end_time, "event_end_time", kAdded, "INTEGER DEFAULT NULL"},
    Field{&Recording::event_attendees, "event_attendees", kAdded, "TEXT DEFAULT NULL"},
    Field{&Recording::meeting_url, "meeting_url", kAdded, "TEXT DEFAULT NULL"},
};

inline constexpr std::size_t kFieldCount = std::tuple_size_v<decltype(kFields)>;

// Calls `f` with each field in order.
template <class F>
constexpr void for_each_field(F&& f) {
  std::apply([&](const auto&... field) { (f(field), ...); }, kFields);
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

}  // namespace db::row
