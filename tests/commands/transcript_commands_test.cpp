/*
 * The tests drive the transcript and notes commands by name through the dispatcher, then check the
 * files in the recording's folder and the recording's database row separately. Saving replaces the
 * whole document, while appending loads transcript.json, adds a segment and writes the result
 * back. Both then copy the plain text form into the row if there is one. Since files come first, a
 * failed write must leave the row as it was. Tests that build their own application must also wait
 * for its tasks before it is destroyed.
 */
#include "db/recording_files.h"
#include "commands/library_fixture.h"
#include "core/paths.h"
#include "support/commands.h"
#include "transcription/storage/storage.h"

#include <gmock/gmock.h>

#include <fstream>
#include <sstream>
#include <thread>

using namespace libtest;
namespace fs = std::filesystem;
namespace ts = transcription::storage;
using ::testing::HasSubstr;

namespace {

// A command answers just before its task lets go of the application handle; waiting for that keeps
// the runtime from being destroyed on one of its own threads when the test ends.
void settle(const core::AppHandle& app) {
  // A use count of two is taken as idle. The wait is bounded at 200 rounds of 10 ms, about two
  // seconds, and then gives up without failing the test.
  for (int i = 0; i < 200 && app.use_count() > 2; ++i) std::this_thread::sleep_for(10ms);
}

// Binary mode keeps the bytes exactly as stored, which the comparisons with damaged text rely on.
// A file that cannot be opened reads as an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Adds transcript helpers to the library fixture. Results are read back from disk by a storage
// object of their own instead of being taken from the command's answer.
struct TranscriptCommands : LibraryTest {
  // Runs after the test body but before the fixture's members are destroyed, so the runtime is
  // still alive during the wait.
  void TearDown() override { settle(t.app); }
  fs::path folder(const std::string& id) { return db::recording_files::recording_folder(t.app_data(), id); }
  ts::TranscriptData stored(const std::string& id) { return ts::TranscriptStorage(t.app_data()).load_transcript(id); }
  json append(const std::string& id, const std::string& text, const std::string& source, std::int64_t ts) {
    return ok("append_transcript_segment", {{"recordingId", id}, {"text", text}, {"source", source}, {"timestamp", ts}});
  }
};

}  // namespace

TEST_F(TranscriptCommands, SaveTakesTextSegmentsAndRecomputesTheirTimes) {
  auto row = recording("rec", "2025-03-01T10:00:00+00:00", "Weekly");
  row.notes = "keep me";
  create(row);
  // This time and the one taken after the save bracket the clock, so a timestamp filled in by the
  // command can be checked without knowing its exact value.
  auto before = core::time::unix_millis(core::time::now());
  // Five of the ten entries survive: those that are objects with a string under text, even an
  // empty one. The id, start_time and end_time sent with the first are ignored. A source that is
  // missing or not a string becomes mixed.
  json segments = json::parse(R"([
    {"text":"hello there world","source":"mic","timestamp":1700,"id":99,"start_time":50,"end_time":60},
    42, "text", null, {"source":"mic"}, {"text":7},
    {"text":"","timestamp":-3},
    {"text":"fraction","source":5,"timestamp":1.5},
    {"text":"exponent","source":"speaker","timestamp":1e3},
    {"text":"huge","source":"speaker","timestamp":9223372036854775808}
  ])");
  EXPECT_EQ(ok("save_transcript", {{"recordingId", "rec"}, {"transcriptSegments", segments}}), nullptr);
  auto after = core::time::unix_millis(core::time::now());

  auto d = stored("rec");
  ASSERT_EQ(d.segments.size(), 5u);
  const char* texts[] = {"hello there world", "", "fraction", "exponent", "huge"};
  const char* sources[] = {"mic", "mixed", "mixed", "speaker", "speaker"};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(d.segments[i].id, i + 1);
    EXPECT_EQ(d.segments[i].text, texts[i]);
    EXPECT_EQ(d.segments[i].source, sources[i]);
  }
  EXPECT_EQ(d.segments[0].timestamp, 1700);
  EXPECT_EQ(d.segments[1].timestamp, -3);
  // The timestamps 1.5, 1e3 and 9223372036854775808 are not signed 64-bit integers: the first two
  // parse as floating point and the last is one above the maximum. Each is replaced by the current
  // time.
  for (std::size_t i = 2; i < 5; ++i) {
    EXPECT_GE(d.segments[i].timestamp, before);
    EXPECT_LE(d.segments[i].timestamp, after);
  }
  EXPECT_DOUBLE_EQ(d.segments[0].start_time, 0.0);
  // The first segment has three words and ends at 1.2, written here as the nearest double that the
  // sum gives. The empty second segment still takes 1.0, so it ends at 2.2.
  EXPECT_DOUBLE_EQ(d.segments[0].end_time, 1.2000000000000002);
  EXPECT_DOUBLE_EQ(d.segments[1].end_time, 2.2000000000000002);

  for (const char* name : {"transcript.json", "transcript.srt", "transcript.vtt", "transcript.txt", "transcript.md"})
    EXPECT_TRUE(fs::exists(folder("rec") / name)) << name;
  auto r = get("rec");
  ASSERT_TRUE(r);
  // The row receives the plain text form only; its title and notes must survive the update.
  EXPECT_EQ(r->transcript, d.to_plain_text());
  EXPECT_EQ(r->title, "Weekly");
  EXPECT_EQ(r->notes, "keep me");

  // A second save replaces the document whole, its creation time included.
  auto first_created = d.created_at;
  // The extra braces make an array holding one object; with one pair fewer, the text and its key
  // would not form an entry of a list.
  json one = json::array({{{"text", "only"}}});
  ok("save_transcript", {{"recordingId", "rec"}, {"transcriptSegments", one}});
  auto again = stored("rec");
  ASSERT_EQ(again.segments.size(), 1u);
  EXPECT_EQ(again.segments[0].text, "only");
  // The creation time is taken afresh on each save, whereas an append keeps the stored one.
  EXPECT_GT(again.created_at, first_created);
  // A segment without a source is mixed and gets no label in the plain text, unlike the [MIC] and
  // [SPEAKER] lines.
  EXPECT_EQ(get("rec")->transcript, "only\n\n");
}

TEST_F(TranscriptCommands, SaveOfAnEmptyListWritesAnEmptyDocumentAndAnEmptyTranscript) {
  auto row = recording("empty", "2025-03-01T10:00:00+00:00");
  row.transcript = "old";
  create(row);
  ok("save_transcript", {{"recordingId", "empty"}, {"transcriptSegments", json::array()}});
  // With no segments the SRT and text forms are empty, but VTT keeps its mandatory header.
  EXPECT_EQ(slurp(folder("empty") / "transcript.srt"), "");
  EXPECT_EQ(slurp(folder("empty") / "transcript.txt"), "");
  EXPECT_EQ(slurp(folder("empty") / "transcript.vtt"), "WEBVTT\n\n");
  // The row must hold an empty string, which differs both from the old text and from no transcript
  // at all.
  EXPECT_EQ(get("empty")->transcript, std::optional<std::string>(""));

  // Without a row the files are written and the database is left alone.
  ok("save_transcript", {{"recordingId", "no_row"}, {"transcriptSegments", json::array({{{"text", "x"}}})}});
  EXPECT_EQ(stored("no_row").segments.size(), 1u);
  EXPECT_FALSE(get("no_row"));

  // A failed save stops before the database: the row keeps its transcript.
  auto blocked = recording("blocked", "2025-03-01T10:00:00+00:00");
  blocked.transcript = "old";
  create(blocked);
  // A folder bearing the name of one of the output files makes writing that file fail, whatever
  // the permissions.
  fs::create_directories(folder("blocked") / "transcript.srt");
  EXPECT_THAT(fails("save_transcript", {{"recordingId", "blocked"}, {"transcriptSegments", json::array()}}),
              HasSubstr("Failed to save transcript: "));
  EXPECT_EQ(get("blocked")->transcript, std::optional<std::string>("old"));
}

TEST_F(TranscriptCommands, AppendBuildsOnTheStoredDocument) {
  create(recording("live", "2025-03-01T10:00:00+00:00"));
  append("live", "first words here", "mic", 10);
  auto d = stored("live");
  ASSERT_EQ(d.segments.size(), 1u);
  EXPECT_EQ(d.segments[0].id, 1u);
  EXPECT_DOUBLE_EQ(d.segments[0].start_time, 0.0);

  append("live", "reply", "speaker", 20);
  auto d2 = stored("live");
  ASSERT_EQ(d2.segments.size(), 2u);
  // The second append continues the loaded document, so the creation time stays and the new
  // segment takes the next id.
  EXPECT_EQ(d2.created_at, d.created_at);
  EXPECT_EQ(d2.segments[1].id, 2u);
  // Segments follow each other without a gap: a new one starts where the previous one ended.
  EXPECT_DOUBLE_EQ(d2.segments[1].start_time, d.segments[0].end_time);
  EXPECT_EQ(get("live")->transcript, "[MIC] first words here\n\n[SPEAKER] reply\n\n");

  // Arguments are decoded strictly before anything runs.
  EXPECT_THAT(fails("append_transcript_segment",
                    {{"recordingId", "live"}, {"text", "x"}, {"source", "mic"}, {"timestamp", 1.5}}),
              HasSubstr("invalid args `timestamp` for command `append_transcript_segment`"));
  // A missing source is an error here, while save_transcript fills in mixed for it.
  EXPECT_THAT(fails("append_transcript_segment", {{"recordingId", "live"}, {"text", "x"}, {"timestamp", 1}}),
              HasSubstr("missing required key source"));
  // Neither refused call may have added a segment.
  EXPECT_EQ(stored("live").segments.size(), 2u);
}

TEST_F(TranscriptCommands, AppendRefusesToReplaceADamagedTranscript) {
  append("dmg", "kept", "mic", 1);
  std::string damaged = slurp(folder("dmg") / "transcript.json");
  // Cutting the file in half leaves JSON that cannot be parsed, as an interrupted write might.
  damaged.resize(damaged.size() / 2);
  std::ofstream(folder("dmg") / "transcript.json", std::ios::binary) << damaged;

  EXPECT_THAT(fails("append_transcript_segment",
                    {{"recordingId", "dmg"}, {"text", "new"}, {"source", "mic"}, {"timestamp", 2}}),
              HasSubstr("Failed to load transcript: "));
  // The failed append must leave the damaged file byte for byte as it was, and the readable text
  // form too, so that what remains can still be recovered.
  EXPECT_EQ(slurp(folder("dmg") / "transcript.json"), damaged);
  EXPECT_THAT(slurp(folder("dmg") / "transcript.txt"), HasSubstr("kept"));
}

TEST_F(TranscriptCommands, ConcurrentAppendsKeepEverySegment) {
  create(recording("busy", "2025-03-01T10:00:00+00:00"));
  constexpr int kCalls = 16;
  std::vector<std::future<dispatch::Reply>> replies;
  // The calls are started without waiting for one another, so their load, add and save steps can
  // overlap. If two of them loaded the same document, one segment would be lost.
  for (int i = 0; i < kCalls; ++i)
    replies.push_back(testsupport::start_command(
        d, "append_transcript_segment",
        {{"recordingId", "busy"}, {"text", "line " + std::to_string(i)}, {"source", "mic"}, {"timestamp", i}}));
  for (auto& f : replies) EXPECT_TRUE(f.get().ok);
  auto doc = stored("busy");
  ASSERT_EQ(doc.segments.size(), std::size_t(kCalls));
  // Ids must run from 1 to 16 without gaps. The order of the texts is not checked, since the calls
  // may finish in any order.
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(doc.segments[i].id, std::uint32_t(i + 1));
  // The row has to match the final document, so an earlier append must not write its shorter text
  // last.
  EXPECT_EQ(get("busy")->transcript, doc.to_plain_text());
}

TEST_F(TranscriptCommands, LoadAnswersAllFormsOrNothing) {
  // A recording without a transcript is answered with an empty object, not an error.
  EXPECT_EQ(ok("load_transcript", {{"recordingId", "none"}}), json::object());

  append("shown", "hello", "mic", 5);
  auto got = ok("load_transcript", {{"recordingId", "shown"}});
  auto d = stored("shown");
  EXPECT_EQ(got, json({{"json", d.to_json_compact()},
                       {"srt", d.to_srt()},
                       {"vtt", d.to_vtt()},
                       {"text", d.to_plain_text()},
                       {"markdown", d.to_markdown()}}));
  // The json form is itself a string of compact JSON, which the caller has to parse, not a nested
  // object.
  EXPECT_TRUE(got["json"].is_string());

  // This is valid JSON but no transcript document, and it is answered like a missing one. An
  // append to an unreadable document fails instead, because it would overwrite it.
  std::ofstream(folder("shown") / "transcript.json", std::ios::binary) << "{}";
  EXPECT_EQ(ok("load_transcript", {{"recordingId", "shown"}}), json::object());
}

TEST_F(TranscriptCommands, NotesRoundTripAndMissingNotesReadEmpty) {
  EXPECT_EQ(ok("load_notes", {{"recordingId", "n"}}), "");
  EXPECT_EQ(ok("save_notes", {{"recordingId", "n"}, {"notes", "- item\n- ünï"}}), nullptr);
  EXPECT_EQ(slurp(folder("n") / "notes.md"), "- item\n- ünï");
  EXPECT_EQ(ok("load_notes", {{"recordingId", "n"}}), "- item\n- ünï");

  // A lone 0xE9 byte is é in Latin-1 but not valid UTF-8, so the notes read as empty instead of
  // failing the command.
  std::ofstream(folder("n") / "notes.md", std::ios::binary) << "caf\xe9";
  EXPECT_EQ(ok("load_notes", {{"recordingId", "n"}}), "");

  // notes.md cannot be replaced while a folder holds its name.
  fs::create_directories(folder("blocked") / "notes.md");
  EXPECT_THAT(fails("save_notes", {{"recordingId", "blocked"}, {"notes", "x"}}), HasSubstr("Failed to save notes: "));
}

TEST_F(TranscriptCommands, IdsThatLeaveTheRecordingsFolderAreRefused) {
  // The ids cover a step up and out, a nested path, the parent folder alone and the empty id,
  // which would name the recordings folder itself.
  for (const char* id : {"../outside", "a/b", "..", ""}) {
    json segs = json::array({{{"text", "x"}}});
    EXPECT_EQ(fails("save_transcript", {{"recordingId", id}, {"transcriptSegments", segs}}),
              core::paths::kInvalidRecordingId);
    EXPECT_EQ(fails("append_transcript_segment", {{"recordingId", id}, {"text", "x"}, {"source", "m"}, {"timestamp", 1}}),
              core::paths::kInvalidRecordingId);
    EXPECT_EQ(fails("load_transcript", {{"recordingId", id}}), core::paths::kInvalidRecordingId);
    EXPECT_EQ(fails("load_notes", {{"recordingId", id}}), core::paths::kInvalidRecordingId);
    EXPECT_EQ(fails("save_notes", {{"recordingId", id}, {"notes", "x"}}), core::paths::kInvalidRecordingId);
  }
  // Both places where a refused id could have left a folder are checked, since an error alone does
  // not prove that nothing was written.
  EXPECT_FALSE(fs::exists(t.app_data() / "recordings" / "outside"));
  EXPECT_FALSE(fs::exists(t.app_data() / "outside"));

  // An id stored inside transcript.json names the folder of the next save, and is checked too.
  ts::TranscriptData bad = ts::TranscriptData::new_("x");
  std::string text = bad.to_json_pretty();
  // Swaps the first quoted x, three characters with its quotes, for an id that leads out of the
  // recordings folder.
  text.replace(text.find("\"x\""), 3, "\"../outside\"");
  fs::create_directories(folder("planted"));
  std::ofstream(folder("planted") / "transcript.json", std::ios::binary) << text;
  // The id in the request is valid and the document loads, so the refusal comes from the save step
  // and carries its prefix.
  EXPECT_EQ(fails("append_transcript_segment",
                  {{"recordingId", "planted"}, {"text", "x"}, {"source", "m"}, {"timestamp", 1}}),
            "Failed to save transcript: Invalid recording id");
  EXPECT_FALSE(fs::exists(t.app_data() / "recordings" / "outside"));
}

TEST(TranscriptCommandsWithoutDatabase, WritingTranscriptsNeedsTheDatabaseNotesDoNot) {
  testsupport::TestApp t;
  dispatch::Dispatcher d{t.app};
  ostrel::register_commands(d);
  auto call = [&](const std::string& name, json args) {
    return testsupport::call_command(d, name, std::move(args));
  };
  // The command asks for the database as managed state, and this application has none, so it is
  // refused before its body runs. That is why no recording folder appears below.
  auto r = call("save_transcript", {{"recordingId", "r"}, {"transcriptSegments", json::array()}});
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.error, HasSubstr("state not managed for field `db` on command `save_transcript`"));
  r = call("append_transcript_segment", {{"recordingId", "r"}, {"text", "x"}, {"source", "mic"}, {"timestamp", 1}});
  EXPECT_THAT(r.error, HasSubstr("state not managed for field `db`"));
  EXPECT_FALSE(fs::exists(db::recording_files::recording_folder(t.app_data(), "r")));

  // Notes live only in notes.md and loading reads only files, so these commands work without a
  // database.
  EXPECT_TRUE(call("save_notes", {{"recordingId", "r"}, {"notes", "n"}}).ok);
  EXPECT_EQ(call("load_notes", {{"recordingId", "r"}}).value, "n");
  EXPECT_EQ(call("load_transcript", {{"recordingId", "r"}}).value, json::object());
  // There is no fixture to do this on tear-down here, so the test waits itself.
  settle(t.app);
}

TEST_F(TranscriptCommands, AnUnresolvedAppFolderFailsEveryCommand) {
  // The return type must be spelled out: a lambda that only throws would be deduced to return
  // void.
  auto app = core::App::create({t.rt, t.shell, []() -> fs::path { throw core::Error("no home folder"); }});
  // With the database managed, the transcript commands get past the state check and reach the
  // folder lookup, the failure under test.
  app->manage(db);
  dispatch::Dispatcher d2{app};
  ostrel::register_commands(d2);
  struct Cmd {
    const char* name;
    json args;
  } cmds[] = {
      {"save_transcript", {{"recordingId", "r"}, {"transcriptSegments", json::array()}}},
      {"append_transcript_segment", {{"recordingId", "r"}, {"text", "x"}, {"source", "mic"}, {"timestamp", 1}}},
      {"load_transcript", {{"recordingId", "r"}}},
      {"load_notes", {{"recordingId", "r"}}},
      {"save_notes", {{"recordingId", "r"}, {"notes", "x"}}},
  };
  for (const auto& c : cmds) {
    auto r = testsupport::call_command(d2, c.name, c.args);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.error, "Failed to get app directory: no home folder") << c.name;
  }
  // The fixture's tear-down waits only for its own application, so this second one needs its own
  // wait before it goes out of scope.
  settle(app);
}
