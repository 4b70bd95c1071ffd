/*
 * Builds a recording's transcript as a list of timed segments, renders it as JSON, SRT, WebVTT,
 * plain text and Markdown, and keeps those forms in the recording's folder. Segments are appended
 * with estimated times, and every rendering is derived from that one record. Saving writes all the
 * forms, but loading reads only the JSON, so whatever must survive a reload has to be in it. The
 * recording's notes lie in the same folder as separate text that is checked for valid UTF-8 when
 * read.
 */
#include "transcription/storage/storage.h"

#include "core/error.h"
#include "core/json.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/utf8.h"
#include "db/recording_files.h"
#include "dispatch/decode.h"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>

namespace transcription::storage {

using core::ojson;

namespace {

const auto& log() { return core::module_logger<"transcription::storage">(); }

constexpr const char* kMixed = "mixed";

// Decodes one UTF-8 sequence at s[i]; a byte that starts no valid sequence reads as itself.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  // The lead byte gives the length, and 0 marks a byte that cannot lead. The index moves forward
  // on every path, by one byte when the sequence is broken or cut off by the end of the text, so a
  // caller's loop always ends.
  std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (n <= 1 || i + n > s.size()) {
    ++i;
    return c;
  }
  // Keeps the payload bits of the lead byte: for a length of 2, 0x7F >> 2 is 0x1F, which leaves
  // five bits. Each continuation byte then adds six more.
  char32_t cp = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) {
      ++i;
      return c;
    }
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  i += n;
  return cp;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Truncation toward zero into 0..4294967295; NaN and negative values give 0.
std::uint32_t field_u32(double v) {
  // Written as a negated comparison because every comparison with NaN is false, so NaN takes this
  // exit too.
  if (!(v > 0.0)) return 0;
  // Converting a double beyond the target's range is undefined behaviour in C++, so large values
  // are capped before the cast.
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

// The speaker label of the plain text and SRT forms: "mic" gives "[MIC] ", while mixed audio gets
// no label.
std::string plain_label(const TranscriptSegment& s) {
  return s.source == kMixed ? std::string() : "[" + to_upper(s.source) + "] ";
}

// The ordered JSON type keeps the keys as inserted here. These are the keys that from_json_text
// reads back, so a change to one side needs the other. An absent duration is written as null, not
// left out.
ojson to_ojson(const TranscriptData& d) {
  ojson segments = ojson::array();
  for (const auto& s : d.segments)
    segments.push_back(ojson{{"id", s.id},
                             {"start_time", s.start_time},
                             {"end_time", s.end_time},
                             {"text", s.text},
                             {"source", s.source},
                             {"timestamp", s.timestamp}});
  ojson out = ojson::object();
  out["recording_id"] = d.recording_id;
  out["segments"] = std::move(segments);
  out["created_at"] = core::time::to_rfc3339(d.created_at, core::time::Offset::Z);
  out["duration"] = d.duration ? ojson(*d.duration) : ojson(nullptr);
  out["language"] = d.language;
  return out;
}

std::string read_file(const fs::path& p) {
  try {
    return db::recording_files::read_bytes(p);
  } catch (const core::Error& e) {
    throw e.with_context("Failed to read " + p.string() + ": ");
  }
}

}  // namespace

// Counts the changes from white space to text, so runs of spaces and spaces at either end add
// nothing: " a  b " gives 2.
std::size_t count_words(std::string_view text) {
  std::size_t words = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size();) {
    bool space = is_white_space(next_code_point(text, i));
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

std::string to_upper(std::string_view text) {
  // The root locale keeps the result independent of the machine's language settings; under Turkish
  // rules, for instance, "i" would not become "I".
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  std::string out;
  u.toUpper(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

// Minutes are not wrapped into hours: 3725 seconds give "62:05".
std::string minute_form(double t) {
  return fmt::format("{:02}:{:02}", field_u32(t / 60.0), field_u32(std::fmod(t, 60.0)));
}

// SRT passes a comma and WebVTT a dot: 3725.5 seconds give "01:02:05,500" with the comma.
// Milliseconds are cut, not rounded, so they cannot reach 1000 and need a carry into the seconds.
std::string cue_form(double t, char separator) {
  return fmt::format("{:02}:{:02}:{:02}{}{:03}", field_u32(t / 3600.0), field_u32(std::fmod(t, 3600.0) / 60.0),
                     field_u32(std::fmod(t, 60.0)), separator, field_u32((t - std::trunc(t)) * 1000.0));
}

TranscriptData TranscriptData::new_(std::string recording_id) {
  TranscriptData d;
  d.recording_id = std::move(recording_id);
  d.created_at = core::time::now();
  d.language = "en";
  return d;
}

// Segments follow each other without gaps, each starting where the last one ended. The length is
// estimated at 0.4 seconds per word and held between 1 and 10: 5 words last 2 seconds, 2 words
// last 1 and 30 words last 10. The timestamp is stored but plays no part in these times.
void TranscriptData::add_segment(std::string text, std::string source, std::int64_t timestamp) {
  double start = segments.empty() ? 0.0 : segments.back().end_time;
  // The words must be counted before the text is moved into the segment below.
  double length = std::clamp(static_cast<double>(count_words(text)) * 0.4, 1.0, 10.0);
  TranscriptSegment s;
  s.id = static_cast<std::uint32_t>(segments.size() + 1);
  s.start_time = start;
  s.end_time = start + length;
  s.text = std::move(text);
  s.source = std::move(source);
  s.timestamp = timestamp;
  // The total duration follows the end of the newest segment, so it needs no separate update.
  duration = s.end_time;
  segments.push_back(std::move(s));
}

std::string TranscriptData::to_markdown() const {
  std::string out = "# Recording Transcript\n\n";
  out += "**Recording ID:** " + recording_id + "\n";
  out += "**Date:** " + core::time::format_utc(created_at, "%Y-%m-%d %H:%M:%S UTC") + "\n";
  if (duration) out += "**Duration:** " + minute_form(*duration) + "\n";
  out += "**Language:** " + language + "\n\n";
  out += "---\n\n";
  for (const auto& s : segments) {
    out += "**[" + minute_form(s.start_time) + "]** ";
    if (s.source != kMixed) out += "*" + s.source + ":* ";
    out += s.text + "\n\n";
  }
  return out;
}

std::string TranscriptData::to_plain_text() const {
  std::string out;
  for (const auto& s : segments) out += plain_label(s) + s.text + "\n\n";
  return out;
}

std::string TranscriptData::to_srt() const {
  std::string out;
  for (const auto& s : segments) {
    // The cue number is the segment's stored id, which add_segment counts from 1; a loaded
    // transcript keeps the ids of its file.
    out += std::to_string(s.id) + "\n";
    out += cue_form(s.start_time, ',') + " --> " + cue_form(s.end_time, ',') + "\n";
    out += plain_label(s) + s.text + "\n\n";
  }
  return out;
}

std::string TranscriptData::to_vtt() const {
  std::string out = "WEBVTT\n\n";
  for (const auto& s : segments) {
    out += cue_form(s.start_time, '.') + " --> " + cue_form(s.end_time, '.') + "\n";
    if (s.source != kMixed) out += "<v " + s.source + ">: ";
    out += s.text + "\n\n";
  }
  return out;
}

std::string TranscriptData::to_json_pretty() const {
  // Invalid UTF-8 in a text is written as the replacement character; the library's default handler
  // would throw and the save would fail.
  return to_ojson(*this).dump(2, ' ', false, ojson::error_handler_t::replace);
}

std::string TranscriptData::to_json_compact() const {
  return to_ojson(*this).dump(-1, ' ', false, ojson::error_handler_t::replace);
}

// Times, ids and duration are taken as the document states them; nothing is recomputed from the
// text. A creation time that cannot be parsed rejects the whole document.
TranscriptData TranscriptData::from_json_text(std::string_view text) {
  ojson v = core::parse_strict_ordered(text);
  if (!v.is_object()) throw core::Error("invalid type: " + core::describe_json(v) + ", expected a map");
  TranscriptData d;
  d.recording_id = dispatch::field_at<std::string>(v, "recording_id", "");
  auto segments = dispatch::field_at<std::vector<ojson>>(v, "segments", "");
  auto created = dispatch::field_at<std::string>(v, "created_at", "");
  d.duration = dispatch::field_at<std::optional<double>>(v, "duration", "");
  d.language = dispatch::field_at<std::string>(v, "language", "");
  auto t = core::time::parse_rfc3339(created);
  if (!t) throw core::Error("invalid value: string \"" + created + "\", expected an RFC 3339 time for `created_at`");
  d.created_at = *t;
  d.segments.reserve(segments.size());
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& e = segments[i];
    // Names the segment by its position counted from 1, not by its id, which may itself be the bad
    // field.
    std::string where = " in segment " + std::to_string(i + 1);
    TranscriptSegment s;
    s.id = dispatch::field_at<std::uint32_t>(e, "id", where);
    s.start_time = dispatch::field_at<double>(e, "start_time", where);
    s.end_time = dispatch::field_at<double>(e, "end_time", where);
    s.text = dispatch::field_at<std::string>(e, "text", where);
    s.source = dispatch::field_at<std::string>(e, "source", where);
    s.timestamp = dispatch::field_at<std::int64_t>(e, "timestamp", where);
    d.segments.push_back(std::move(s));
  }
  return d;
}

fs::path TranscriptStorage::recording_folder(std::string_view recording_id) const {
  return db::recording_files::recording_folder(root_, recording_id);
}

// The folder must exist before the first write. The JSON goes first, then the forms derived from
// the same data; they are separate writes, so a failure between them leaves the earlier files
// already updated.
void TranscriptStorage::save_transcript(const TranscriptData& data) const {
  fs::path folder = recording_folder(data.recording_id);
  std::error_code ec;
  core::paths::create_private_dirs(folder, ec);
  if (ec) throw core::Error("Failed to create folder " + folder.string() + ": " + ec.message());
  std::string json = data.to_json_pretty();
  core::paths::write_file_atomic(folder / kTranscriptJson, json);
  core::paths::write_file_atomic(folder / db::recording_files::kTranscript, data.to_srt());
  core::paths::write_file_atomic(folder / kTranscriptVtt, data.to_vtt());
  save_plain_text(folder, data);
  save_markdown(folder, data);
  log()->info("Saved transcript for recording {} in multiple formats", data.recording_id);
}

void TranscriptStorage::save_markdown(const fs::path& folder, const TranscriptData& data) const {
  core::paths::write_file_atomic(folder / kTranscriptMd, data.to_markdown());
}

void TranscriptStorage::save_plain_text(const fs::path& folder, const TranscriptData& data) const {
  core::paths::write_file_atomic(folder / db::recording_files::kTranscriptText, data.to_plain_text());
}

TranscriptData TranscriptStorage::load_transcript(std::string_view recording_id) const {
  fs::path file = recording_folder(recording_id) / kTranscriptJson;
  std::string text = read_file(file);
  try {
    return TranscriptData::from_json_text(text);
  } catch (const core::Error& e) {
    // Adds the file's path to a parse error, which by itself names only the field or value.
    throw e.with_context("Invalid " + file.string() + ": ");
  }
}

std::optional<TranscriptData> TranscriptStorage::load_transcript_if_exists(std::string_view recording_id) const {
  fs::path file = recording_folder(recording_id) / kTranscriptJson;
  // With an error code the status check reports failure through its result instead of throwing.
  // Anything but a plain "not found" goes on to load_transcript, whose errors reach the caller.
  std::error_code ec;
  // Only a file that is plainly not there starts a new document; an unreadable folder does not.
  if (fs::symlink_status(file, ec).type() == fs::file_type::not_found) return std::nullopt;
  return load_transcript(recording_id);
}

void TranscriptStorage::save_notes(std::string_view recording_id, std::string_view notes) const {
  db::recording_files::save_user_file(recording_folder(recording_id), db::recording_files::kNotes, notes, "");
  log()->info("Saved notes for recording {}", recording_id);
}

std::string TranscriptStorage::load_notes(std::string_view recording_id) const {
  fs::path file = recording_folder(recording_id) / db::recording_files::kNotes;
  std::string text = read_file(file);
  // Unlike the JSON output, which replaces bad bytes, damaged notes are refused, so a caller never
  // gets altered text to save back over them.
  if (!core::utf8::is_valid(text)) throw core::Error("stream did not contain valid UTF-8");
  return text;
}

}  // namespace transcription::storage
