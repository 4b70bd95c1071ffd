/*
 * Checks transcripts and notes from parsing to the files on disk. The Storage tests work in a
 * temporary root: they put input there, call the storage and compare the bytes found under
 * recordings/<id>. The TranscriptData tests stay in memory: they build documents with new_ and
 * add_segment, or parse JSON text, and compare the results. Expected failures are compared as
 * message text, which error_of takes from core::Error, so the wording of errors is fixed here too.
 */
#include "core/error.h"
#include "core/paths.h"
#include "support/test_app.h"
#include "transcription/storage/storage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace ts = transcription::storage;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

// Binary mode keeps line endings as they are, which byte comparisons need. A file that cannot be
// opened reads as an empty string, just like an empty file.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An output stream does not create folders, so the parents are made first. The stream is a
// temporary and closes at the end of its statement, so the text is in the file before the caller
// reads it.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Holds input.json and one expected file for each name in kForms.
const fs::path kGolden = GOLDEN_DIR;
const char* kForms[] = {"transcript.json", "transcript.srt", "transcript.vtt", "transcript.txt", "transcript.md"};

// Only core::Error is caught; an exception outside that type leaves the function and fails the
// test. If nothing is thrown, the marker text makes the caller's comparison fail with a readable
// message.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const core::Error& e) {
    return e.what();
  }
  return "<no error>";
}

// GoogleTest builds a new fixture for each test, so no files carry over. dir must be declared
// before storage, because members are initialised in that order and storage takes its path.
struct Storage : ::testing::Test {
  testsupport::TempDir dir;
  ts::TranscriptStorage storage{dir.path()};
  // Only builds the path; the folder need not exist.
  fs::path folder(const std::string& id) { return dir.path() / "recordings" / id; }
};

}  // namespace

// A stored file with times past an hour, truncated fractions, negative times, labelled
// "Mixed"/"MIXED", a non-ASCII source, a line break in a text and an offset date: loading and
// saving it again gives the five golden files byte for byte.
TEST_F(Storage, LoadedDocumentIsWrittenInAllFiveFormsByteForByte) {
  write(folder("rec_1") / "transcript.json", slurp(kGolden / "input.json"));
  auto data = storage.load_transcript("rec_1");
  storage.save_transcript(data);
  for (const char* name : kForms) EXPECT_EQ(slurp(folder("rec_1") / name), slurp(kGolden / name)) << name;
  // Parsing and dumping drops the golden file's indentation, so the compact and the pretty form
  // must carry the same content.
  EXPECT_EQ(data.to_json_compact(), core::json::parse(slurp(kGolden / "transcript.json")).dump());

  // The next segment numbers itself from the count and starts where the last listed one ends.
  data.add_segment("more", "mic", 3);
  EXPECT_EQ(data.segments.back().id, 6u);
  EXPECT_DOUBLE_EQ(data.segments.back().start_time, 66.25);
  // One word gets the shortest length, 1.0 second, so the end moves from 66.25 to 67.25 and the
  // duration follows it.
  EXPECT_DOUBLE_EQ(*data.duration, 67.25);
}

// Without segments, plain text and SRT are empty, while VTT keeps its header and markdown its head
// and rule.
TEST(TranscriptData, NewDocumentRendersEmptyForms) {
  // Read before the document is made, as a lower bound for its creation time.
  auto before = core::time::now();
  auto d = ts::TranscriptData::new_("r");
  EXPECT_GE(d.created_at, before);
  EXPECT_EQ(d.to_plain_text(), "");
  EXPECT_EQ(d.to_srt(), "");
  EXPECT_EQ(d.to_vtt(), "WEBVTT\n\n");
  std::string md = d.to_markdown();
  EXPECT_THAT(md, HasSubstr("**Recording ID:** r\n**Date:** "));
  EXPECT_THAT(md, ::testing::EndsWith(" UTC\n**Language:** en\n\n---\n\n"));
  // The duration is unset until a segment is added: markdown leaves its line out and JSON writes
  // null.
  EXPECT_EQ(md.find("Duration"), std::string::npos);
  // The expected date comes from the document itself, so the exact JSON comparison does not depend
  // on the clock.
  auto created = core::time::to_rfc3339(d.created_at, core::time::Offset::Z);
  EXPECT_EQ(d.to_json_compact(),
            R"({"recording_id":"r","segments":[],"created_at":")" + created + R"(","duration":null,"language":"en"})");
  EXPECT_EQ(d.to_json_pretty(), "{\n  \"recording_id\": \"r\",\n  \"segments\": [],\n  \"created_at\": \"" + created +
                                    "\",\n  \"duration\": null,\n  \"language\": \"en\"\n}");
}

// The length is 0.4 seconds a word, held between 1 and 10. Two words would give 0.8 and are raised
// to 1.0; 24 give 9.6; 25 reach 10.0, and 30 would give 12 but stay at 10.0.
TEST(TranscriptData, SegmentLengthFollowsWordCount) {
  struct Case {
    const char* text;
    std::size_t words;
    double length;
  } cases[] = {
      {"", 0, 1.0},
      {" \t\r\n ", 0, 1.0},
      {"two words", 2, 1.0},
      {"one two three", 3, 1.2000000000000002},
      {"a\u3000b\u00a0c\u2028d\u0085e", 5, 2.0},  // Unicode white space separates words
      {"a\u200bb", 1, 1.0},                       // a zero-width space does not
      {"w w w w w w w w w w w w w w w w w w w w w w w w", 24, 9.600000000000001},
      {"w w w w w w w w w w w w w w w w w w w w w w w w w", 25, 10.0},
      {"w w w w w w w w w w w w w w w w w w w w w w w w w w w w w w", 30, 10.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ts::count_words(c.text), c.words) << c.text;
    auto d = ts::TranscriptData::new_("r");
    d.add_segment(c.text, "mic", 0);
    // The first segment starts at 0, so its end time equals its length.
    EXPECT_DOUBLE_EQ(d.segments[0].end_time, c.length) << c.text;
  }

  // Segments are laid end to end: one word takes 0 to 1.0, then five words take 2.0 seconds and
  // end at 3.0. The last argument is only kept as the timestamp and does not move these times.
  auto d = ts::TranscriptData::new_("r");
  d.add_segment("one", "mic", 10);
  d.add_segment("one two three four five", "speaker", 20);
  // Stops the test here on a wrong count, since the lines below index the second segment.
  ASSERT_EQ(d.segments.size(), 2u);
  EXPECT_EQ(d.segments[1].id, 2u);
  EXPECT_DOUBLE_EQ(d.segments[1].start_time, 1.0);
  EXPECT_DOUBLE_EQ(d.segments[1].end_time, 3.0);
  EXPECT_DOUBLE_EQ(*d.duration, 3.0);
  EXPECT_EQ(d.segments[1].timestamp, 20);
}

// Negative times and NaN become zero. Minutes do not roll over into hours in the short form: 3725
// seconds are 62:05 there, but 01:02:05 in a cue.
TEST(TranscriptData, TimeFormsTruncateAndClamp) {
  // 1.2 gives 199 milliseconds because its fraction is taken first, as 0.19999999999999996, and
  // then cut after scaling. For 1e12 the minutes, about 16.7 billion, stop at the largest 32-bit
  // unsigned value, while the 277777777 hours still fit.
  struct Case {
    double t;
    const char* minutes;
    const char* cue;
  } cases[] = {
      {0.0, "00:00", "00:00:00,000"},
      {65.25, "01:05", "00:01:05,250"},
      {59.9996, "00:59", "00:00:59,999"},
      {1.2, "00:01", "00:00:01,199"},
      {3725.0, "62:05", "01:02:05,000"},
      {6000.5, "100:00", "01:40:00,500"},
      {-3.5, "00:00", "00:00:00,000"},
      {std::nan(""), "00:00", "00:00:00,000"},
      {1e12, "4294967295:40", "277777777:46:40,000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ts::minute_form(c.t), c.minutes) << c.t;
    EXPECT_EQ(ts::cue_form(c.t, ','), c.cue) << c.t;
  }
  // The separator before the milliseconds is the caller's choice: SRT uses a comma, VTT a full
  // stop.
  EXPECT_EQ(ts::cue_form(65.25, '.'), "00:01:05.250");
}

// One character may become two, as ß and the ﬁ ligature do, so mapping character by character
// would not pass.
TEST(TranscriptData, UpperCasingIsFullUnicode) {
  EXPECT_EQ(ts::to_upper("straße"), "STRASSE");
  EXPECT_EQ(ts::to_upper("mic ünd ﬁ"), "MIC ÜND FI");
}

TEST(TranscriptData, StrictReaderRefusesWhatIsNotADocument) {
  const std::string seg = R"({"id":1,"start_time":0,"end_time":1,"text":"a","source":"mic","timestamp":5})";
  // tail holds what follows created_at, so passing one replaces the default language field, and an
  // empty one drops it.
  auto doc = [&](const std::string& segs, const std::string& tail = R"(,"language":"en")") {
    return R"({"recording_id":"r","segments":[)" + segs + R"(],"created_at":"2025-01-01T00:00:00Z")" + tail + "}";
  };
  // The number cases sit just outside their ranges: 4294967296 is one above the largest u32 and
  // 9223372036854775808 one above the largest i64. A fraction is refused for an integer field, and
  // a quoted number for a float.
  struct Case {
    std::string text;
    const char* error;
  } bad[] = {
      {doc(seg, ""), "missing field `language`"},
      {R"({"segments":[],"created_at":"2025-01-01T00:00:00Z","language":"en"})", "missing field `recording_id`"},
      {doc(R"({"id":1,"start_time":0,"end_time":1,"text":"a","timestamp":5})"), "missing field `source` in segment 1"},
      {doc(seg, R"(,"language":"en","language":"de")"), "duplicate field `language`"},
      {doc(R"({"id":1,"id":2,"start_time":0,"end_time":1,"text":"a","source":"mic","timestamp":5})"),
       "duplicate field `id`"},
      {doc(seg) + " x", "parse error"},
      {doc(seg) + "{}", "parse error"},
      {doc(R"({"id":4294967296,"start_time":0,"end_time":1,"text":"a","source":"mic","timestamp":5})"),
       "expected u32"},
      {doc(R"({"id":-1,"start_time":0,"end_time":1,"text":"a","source":"mic","timestamp":5})"), "expected u32"},
      {doc(R"({"id":1,"start_time":0,"end_time":1,"text":"a","source":"mic","timestamp":5.5})"), "expected i64"},
      {doc(R"({"id":1,"start_time":0,"end_time":1,"text":"a","source":"mic","timestamp":9223372036854775808})"),
       "expected i64"},
      {doc(R"({"id":1,"start_time":"0","end_time":1,"text":"a","source":"mic","timestamp":5})"), "expected f64"},
      {doc(seg, R"(,"language":"en","duration":"long")"), "expected f64"},
      {R"({"recording_id":"r","segments":[],"created_at":"yesterday","language":"en"})", "created_at"},
      {"[]", "expected a map"},
      {"", "parse error"},
  };
  for (const auto& c : bad)
    EXPECT_THAT(error_of([&] { ts::TranscriptData::from_json_text(c.text); }), HasSubstr(c.error)) << c.text;

  // Accepted: trailing white space, duration missing or null, unknown keys, any offset.
  auto d = ts::TranscriptData::from_json_text(doc(seg) + " \n\t");
  EXPECT_FALSE(d.duration);
  EXPECT_EQ(d.segments.at(0).timestamp, 5);
  d = ts::TranscriptData::from_json_text(
      R"({"recording_id":"r","segments":[],"created_at":"2025-01-01T02:30:00.25+02:30","duration":null,"language":"fr","x":1})");
  EXPECT_FALSE(d.duration);
  EXPECT_EQ(d.language, "fr");
  // 02:30 at offset +02:30 is midnight UTC, and the fraction .25 is written with three digits.
  EXPECT_EQ(core::time::to_rfc3339(d.created_at, core::time::Offset::Z), "2025-01-01T00:00:00.250Z");
}

// The second save shows the order of writing: JSON and SRT already hold the new text when VTT
// fails, and the plain text is not reached.
TEST_F(Storage, FilesAreReplacedThroughARenameAndAFailureStopsTheSequence) {
  auto d = ts::TranscriptData::new_("rec");
  d.add_segment("first", "mic", 1);
  storage.save_transcript(d);
  // A second name for the old transcript.json keeps the old text: the file was replaced, not
  // rewritten in place, so a reader never sees half a document.
  fs::create_hard_link(folder("rec") / "transcript.json", dir.path() / "old.json");
  std::string old_json = slurp(folder("rec") / "transcript.json");
  std::string old_txt = slurp(folder("rec") / "transcript.txt");
  d.add_segment("second", "mic", 2);
  // transcript.vtt cannot be replaced while a folder has its name.
  fs::remove(folder("rec") / "transcript.vtt");
  fs::create_directory(folder("rec") / "transcript.vtt");
  EXPECT_THAT(error_of([&] { storage.save_transcript(d); }), HasSubstr("transcript.vtt"));
  EXPECT_EQ(slurp(dir.path() / "old.json"), old_json);
  EXPECT_EQ(slurp(folder("rec") / "transcript.json"), d.to_json_pretty());
  EXPECT_EQ(slurp(folder("rec") / "transcript.srt"), d.to_srt());
  EXPECT_EQ(slurp(folder("rec") / "transcript.txt"), old_txt) << "files after the failure keep their content";
  // The failed replacement must remove its temporary file as well.
  for (const auto& e : fs::directory_iterator(folder("rec")))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

// A file that exists but cannot be read or parsed must raise an error, or a damaged transcript
// would pass for one that was never made.
TEST_F(Storage, OnlyAMissingTranscriptCountsAsNoDocument) {
  EXPECT_FALSE(storage.load_transcript_if_exists("none"));
  EXPECT_THAT(error_of([&] { storage.load_transcript("none"); }), HasSubstr("No such file or directory"));

  write(folder("bad") / "transcript.json", "{\"recording_id\":");
  EXPECT_THAT(error_of([&] { storage.load_transcript_if_exists("bad"); }), HasSubstr("parse error"));
  write(folder("noperm") / "transcript.json", "{}");
  fs::permissions(folder("noperm") / "transcript.json", fs::perms::none);
  // Root can read the file whatever its permission bits, so there the error comes from parsing {}
  // instead.
  if (::geteuid() != 0)
    EXPECT_THAT(error_of([&] { storage.load_transcript_if_exists("noperm"); }), HasSubstr("Permission denied"));
  else
    EXPECT_THAT(error_of([&] { storage.load_transcript_if_exists("noperm"); }), HasSubstr("missing field"));

  // A stored id other than the folder's name is kept and names the folder of the next save.
  auto d = ts::TranscriptData::new_("other");
  storage.save_transcript(d);
  fs::rename(folder("other"), folder("moved"));
  EXPECT_EQ(storage.load_transcript("moved").recording_id, "other");
}

TEST_F(Storage, NotesAreStoredExactly) {
  storage.save_notes("n", "# Notes\r\nno added line feed ✓");
  EXPECT_EQ(slurp(folder("n") / "notes.md"), "# Notes\r\nno added line feed ✓");
  EXPECT_EQ(storage.load_notes("n"), "# Notes\r\nno added line feed ✓");
  // Empty notes load as an empty string, whereas a missing file is an error.
  storage.save_notes("n", "");
  EXPECT_EQ(storage.load_notes("n"), "");

  EXPECT_THAT(error_of([&] { storage.load_notes("missing"); }), HasSubstr("No such file"));
  // The byte e9 is é in Latin-1, but in UTF-8 it opens a three-byte sequence, which the end of the
  // file cuts off.
  write(folder("latin1") / "notes.md", "caf\xe9");
  EXPECT_THAT(error_of([&] { storage.load_notes("latin1"); }), HasSubstr("valid UTF-8"));
}

// Each of the four calls refuses the id with the same message. save_transcript takes it from the
// document, so a stored id is checked as well.
TEST_F(Storage, RecordingIdsMustBeOnePlainName) {
  for (const char* id : {"", ".", "..", "../escape", "a/b", "/abs"}) {
    auto d = ts::TranscriptData::new_(id);
    EXPECT_EQ(error_of([&] { storage.save_transcript(d); }), core::paths::kInvalidRecordingId) << id;
    EXPECT_EQ(error_of([&] { storage.load_transcript(id); }), core::paths::kInvalidRecordingId) << id;
    EXPECT_EQ(error_of([&] { storage.save_notes(id, "x"); }), core::paths::kInvalidRecordingId) << id;
    EXPECT_EQ(error_of([&] { storage.load_notes(id); }), core::paths::kInvalidRecordingId) << id;
  }
  EXPECT_FALSE(fs::exists(dir.path().parent_path() / "escape"));
  // Refused saves leave no trace: the id is checked before the recordings folder is created.
  EXPECT_FALSE(fs::exists(dir.path() / "recordings"));
}
