// A recording's transcript document and its files. The document is built one segment at a time
// (times come from the word count of each text), rendered as Markdown, plain text, SubRip and
// WebVTT, and stored with its JSON form in <root>/recordings/<recording id>/ beside the notes.
#pragma once

#include "core/time.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace transcription::storage {

namespace fs = std::filesystem;

// The forms only this module writes; the subtitle and plain-text forms and the notes are named
// with the recording's other files in db/recording_files.h.
inline constexpr const char* kTranscriptJson = "transcript.json";
inline constexpr const char* kTranscriptVtt = "transcript.vtt";
inline constexpr const char* kTranscriptMd = "transcript.md";

struct TranscriptSegment {
  std::uint32_t id = 0;
  double start_time = 0.0;
  double end_time = 0.0;
  std::string text;
  std::string source;
  std::int64_t timestamp = 0;
};

struct TranscriptData {
  std::string recording_id;
  std::vector<TranscriptSegment> segments;
  core::time::Nanos created_at{};
  std::optional<double> duration;
  std::string language;

  // An empty document created now, in English.
  static TranscriptData new_(std::string recording_id);

  // Appends a segment that starts where the last one ended and lasts 0.4 s per word, within
  // [1, 10] s; its id is the segment count plus one.
  void add_segment(std::string text, std::string source, std::int64_t timestamp);

  std::string to_markdown() const;
  std::string to_plain_text() const;
  std::string to_srt() const;
  std::string to_vtt() const;
  // The JSON form: indented by two blanks as stored in transcript.json, or without white space.
  std::string to_json_pretty() const;
  std::string to_json_compact() const;

  // Reads the JSON form strictly: one object, required fields present with their exact types, no
  // key twice, nothing but white space after it. Throws core::Error with the reader's message.
  static TranscriptData from_json_text(std::string_view text);
};

// Number of pieces left when `text` is split at Unicode white space.
std::size_t count_words(std::string_view text);
// Full Unicode upper-casing (ß becomes SS).
std::string to_upper(std::string_view text);
// "MM:SS" with minutes not reduced to hours, and "HH:MM:SS<sep>mmm"; fields are truncated, a
// negative or NaN field is 0.
std::string minute_form(double seconds);
std::string cue_form(double seconds, char separator);

// The files of one root folder (the app data folder). Every operation throws core::Error with the
// underlying file-system or JSON text; a recording id that is not one plain path component is
// refused with "Invalid recording id". Files are replaced whole through a temporary file.
class TranscriptStorage {
 public:
  explicit TranscriptStorage(fs::path root) : root_(std::move(root)) {}

  // Writes transcript.json, .srt, .vtt, .txt and .md, in that order, into the folder named by the
  // document's own recording id; the first failure stops the sequence.
  void save_transcript(const TranscriptData& data) const;
  TranscriptData load_transcript(std::string_view recording_id) const;
  // The stored document, or empty when transcript.json does not exist; any other trouble (an
  // unreadable or damaged file) throws.
  std::optional<TranscriptData> load_transcript_if_exists(std::string_view recording_id) const;
  void save_markdown(const fs::path& folder, const TranscriptData& data) const;
  void save_plain_text(const fs::path& folder, const TranscriptData& data) const;

  void save_notes(std::string_view recording_id, std::string_view notes) const;
  // The whole notes.md; a missing file or text that is not UTF-8 throws.
  std::string load_notes(std::string_view recording_id) const;

  fs::path recording_folder(std::string_view recording_id) const;

 private:
  fs::path root_;
};

}  // namespace transcription::storage
