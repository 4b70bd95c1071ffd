/*
 * Runs the recording library's commands against a database seeded with three rows and checks the
 * answers, the stored rows and the folders moved to the trash. The seeded rows are a, b and c from
 * oldest to newest, and listings answer the newest first. Where a state is needed that the
 * commands do not produce, a test runs SQL or a database call directly on the runtime and then
 * asks the commands again. The trash is shared by the whole process, so a test that disturbs it
 * has to put it back.
 */
#include "db/recording_files.h"
#include "commands/library_fixture.h"
#include "core/paths.h"
#include "support/commands.h"

#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>
#include <iterator>

using namespace libtest;
using Ids = std::vector<std::string>;

namespace {

namespace fs = std::filesystem;

// Deleting moves folders to the desktop trash: this process gets a home and a trash of its own,
// set before anything reads them (GLib keeps the first values it reads).
struct OwnTrash {
  // Declared before data, which is built from its path.
  testsupport::TempDir home;
  fs::path data = home.path() / "data";
  OwnTrash() {
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_DATA_HOME", data.c_str(), 1);
  }
};
// The static is built on the first call and lives until the process exits, so every caller sees
// the same home and trash.
const OwnTrash& own_trash() {
  static OwnTrash t;
  return t;
}
// Initialising this reference calls own_trash() during static initialisation, so both variables
// are set before any test body runs.
const OwnTrash& kOwnTrash = own_trash();

// The texts are chosen for the searches: mixed case in a, a percent sign and "abc" in b, letters
// beyond ASCII in c.
struct LibraryCommands : LibraryTest {
  void SetUp() override {
    LibraryTest::SetUp();
    auto a = recording("a", "2025-01-01T10:00:00Z", "Weekly MEETING");
    a.transcript = "budget talk";
    auto b = recording("b", "2025-01-02T10:00:00Z", "50% review");
    b.notes = "abc notes";
    auto c = recording("c", "2025-01-03T10:00:00Z", "Ünïcode call");
    c.visited_at = *core::time::parse_rfc3339("2025-02-01T00:00:00Z");
    for (auto& r : {a, b, c}) create(r);
  }
};

TEST_F(LibraryCommands, ListingLimitsAndOffsets) {
  // A negative limit means no limit and a negative offset counts as zero: {-1, 1} skips c and
  // answers b and a, while {2, -5} starts at c. A limit of zero answers nothing.
  struct Case {
    std::int64_t limit, offset;
    Ids expected;
  } cases[] = {
      {10, 0, {"c", "b", "a"}}, {0, 0, {}}, {-1, 1, {"b", "a"}}, {2, -5, {"c", "b"}}, {1, 2, {"a"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ids(ok("list_recordings", {{"limit", c.limit}, {"offset", c.offset}})), c.expected)
        << c.limit << "/" << c.offset;
  EXPECT_EQ(ids(ok("get_recent_recordings", {{"limit", 2}})), (Ids{"c", "b"}));
  auto one = ok("get_recording", {{"id", "a"}});
  EXPECT_EQ(one["title"], "Weekly MEETING");
  EXPECT_EQ(one["created_at"], "2025-01-01T10:00:00Z");
  EXPECT_EQ(one["participants"], json::array());
  EXPECT_TRUE(ok("get_recording", {{"id", "nope"}}).is_null());
  // A missing argument and one of the wrong type are both refused with an error that names the
  // field.
  EXPECT_NE(fails("list_recordings", {{"limit", 1}}).find("offset"), std::string::npos);
  EXPECT_NE(fails("list_recordings", {{"limit", "1"}, {"offset", 0}}).find("limit"), std::string::npos);
}

TEST_F(LibraryCommands, SearchKeepsLikeWildcards) {
  // The underscore stands for any one character, so "a_c" finds "abc" in b's notes. Case is
  // ignored for ASCII letters only: "BUDGET" finds "budget", but "üNÏ" does not find "Ünï". An
  // empty query matches every row.
  struct Case {
    const char* query;
    Ids expected;
  } cases[] = {
      {"", {"c", "b", "a"}}, {"meeting", {"a"}},   {"50%", {"b"}},   {"a_c", {"b"}},
      {"BUDGET", {"a"}},     {"üNÏ", {}},          {"zzz", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ids(ok("search_recordings", {{"query", c.query}, {"limit", 10}})), c.expected) << c.query;
  EXPECT_EQ(ids(ok("search_recordings", {{"query", ""}, {"limit", 1}})), (Ids{"c"}));
}

TEST_F(LibraryCommands, DateRangeConvertsOffsetsAndIncludesBothEnds) {
  auto range = [&](const char* s, const char* e) {
    return ok("list_recordings_by_date_range", {{"start", s}, {"end", e}, {"limit", 10}});
  };
  EXPECT_EQ(ids(range("2025-01-02T10:00:00Z", "2025-01-03T10:00:00Z")), (Ids{"c", "b"}));
  // 12:00+02:00 is 10:00 UTC: "a" lies exactly on the start bound.
  EXPECT_EQ(ids(range("2025-01-01T12:00:00+02:00", "2025-01-01T23:00:00+02:00")), (Ids{"a"}));
  // The range starts one second after a and ends one second before b, with -00:00 read as UTC, so
  // neither row is in it.
  EXPECT_EQ(ids(range("2025-01-01T10:00:01Z", "2025-01-02T09:59:59-00:00")), Ids{});
  // A start later than the end is an empty range, not an error.
  EXPECT_EQ(ids(range("2025-01-05T00:00:00Z", "2025-01-01T00:00:00Z")), Ids{});
  // A date alone stops before the time part the parser still expects.
  EXPECT_EQ(fails("list_recordings_by_date_range", {{"start", "2025-01-01"}, {"end", "x"}, {"limit", 1}}),
            "premature end of input");
  // The end is a complete time with one character too many; text after a valid time is refused,
  // not ignored.
  EXPECT_EQ(fails("list_recordings_by_date_range",
                  {{"start", "2025-01-01T00:00:00Z"}, {"end", "2025-01-01T00:00:00Z!"}, {"limit", 1}}),
            "trailing input");
}

// With `summary` the three list commands answer the same rows, each whole but for its transcript
// and notes; without it (or false) the rows are whole. The search still matches the transcript.
TEST_F(LibraryCommands, SummaryListingsLeaveOutTheLongTexts) {
  // Only a and b become favourites, so the favourites listing must leave out c.
  ok("toggle_favorite", {{"id", "a"}});
  ok("toggle_favorite", {{"id", "b"}});
  struct Case {
    std::string command;
    json args;
    Ids expected;
  } cases[] = {
      {"list_recordings", {{"limit", 10}, {"offset", 0}}, {"c", "b", "a"}},
      {"get_favorite_recordings", json::object(), {"b", "a"}},
      {"search_recordings", {{"query", "budget"}, {"limit", 10}}, {"a"}},
      {"search_recordings", {{"query", "abc"}, {"limit", 10}}, {"b"}},
  };
  for (const auto& c : cases) {
    auto whole = ok(c.command, c.args);
    // Sends the case's own arguments plus the flag, so two answers can differ only because of
    // `summary`.
    auto with = [&](json flag) {
      json a = c.args;
      a["summary"] = flag;
      return ok(c.command, a);
    };
    EXPECT_EQ(with(false), whole) << c.command;
    // An explicit null counts the same as leaving the flag out.
    EXPECT_EQ(with(nullptr), whole) << c.command;
    auto summary = with(true);
    // An assertion that stops the test, because the loop below uses the same index into both
    // answers.
    ASSERT_EQ(ids(summary), c.expected) << c.command;
    for (std::size_t i = 0; i < summary.size(); ++i) {
      // The two keys must be absent altogether; a null value would fail here too.
      EXPECT_FALSE(summary[i].contains("transcript") || summary[i].contains("notes")) << summary[i].dump();
      json rest = whole[i];
      rest.erase("transcript");
      rest.erase("notes");
      EXPECT_EQ(summary[i], rest) << c.command;
    }
  }
  EXPECT_NE(fails("list_recordings", {{"limit", 1}, {"offset", 0}, {"summary", "yes"}}).find("summary"),
            std::string::npos);
}

TEST_F(LibraryCommands, FavouritesCreateUpdateDeleteAndTranscript) {
  // The same command sets the mark and clears it again. An id without a row is answered with null,
  // not an error.
  EXPECT_TRUE(ok("toggle_favorite", {{"id", "b"}}).is_null());
  EXPECT_EQ(ids(ok("get_favorite_recordings")), (Ids{"b"}));
  ok("toggle_favorite", {{"id", "b"}});
  EXPECT_EQ(ids(ok("get_favorite_recordings")), Ids{});
  EXPECT_TRUE(ok("toggle_favorite", {{"id", "ghost"}}).is_null());

  EXPECT_EQ(ok("get_recording_transcript", {{"recordingId", "a"}}), "budget talk");
  // Null stands both for a row without a transcript and for an id without a row.
  EXPECT_TRUE(ok("get_recording_transcript", {{"recordingId", "b"}}).is_null());
  EXPECT_TRUE(ok("get_recording_transcript", {{"recordingId", "ghost"}}).is_null());

  auto rec = ok("get_recording", {{"id", "b"}});
  rec["title"] = "Renamed";
  rec["created_at"] = "2030-01-01T00:00:00Z";  // never changed by an update
  ok("update_recording", {{"recording", rec}});
  auto back = ok("get_recording", {{"id", "b"}});
  EXPECT_EQ(back["title"], "Renamed");
  EXPECT_EQ(back["created_at"], "2025-01-02T10:00:00Z");

  // The edited JSON is reused under a new id. Creating stores the created_at it is given, unlike
  // the update above, which kept the old one.
  rec["id"] = "new";
  ok("create_recording", {{"recording", rec}});
  EXPECT_EQ(ok("get_recording", {{"id", "new"}})["created_at"], "2030-01-01T00:00:00Z");
  // The id "new" is already taken by now, yet the error names the missing field: the argument is
  // checked before any row is written.
  rec.erase("tags");
  EXPECT_NE(fails("create_recording", {{"recording", rec}}).find("missing field `tags`"), std::string::npos);

  // A recording without a folder: only its row goes.
  EXPECT_TRUE(ok("delete_recording", {{"id", "a"}}).is_null());
  EXPECT_TRUE(ok("get_recording", {{"id", "a"}}).is_null());
  // Deleting an id that is already gone succeeds as well.
  EXPECT_TRUE(ok("delete_recording", {{"id", "a"}}).is_null());
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison in the caller.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Deleting a recording moves its folder to the desktop trash, where a file manager restores it
// from: the folder whole under Trash/files and its record under Trash/info.
TEST_F(LibraryCommands, DeleteMovesTheFolderToTheTrash) {
  const fs::path trash = own_trash().data / "Trash";
  auto folder = db::recording_files::recording_folder(t.app_data(), "b");
  fs::create_directories(folder);
  std::ofstream(folder / "mixed_audio.wav") << "RIFF audio";
  std::ofstream(folder / "notes.md") << "# notes";
  EXPECT_TRUE(ok("delete_recording", {{"id", "b"}}).is_null());
  EXPECT_TRUE(ok("get_recording", {{"id", "b"}}).is_null());
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(read_all(trash / "files" / "b" / "mixed_audio.wav"), "RIFF audio");
  EXPECT_EQ(read_all(trash / "files" / "b" / "notes.md"), "# notes");
  const std::string info = read_all(trash / "info" / "b.trashinfo");
  // Only the beginning is compared, because the deletion date changes with each run.
  EXPECT_EQ(info.rfind("[Trash Info]\nPath=" + folder.string() + "\nDeletionDate=", 0), 0u) << info;

  // A second recording of the same name gets a name of its own in the trash.
  create(recording("b", "2025-01-02T10:00:00Z"));
  fs::create_directories(folder);
  std::ofstream(folder / "notes.md") << "second";
  EXPECT_TRUE(ok("delete_recording", {{"id", "b"}}).is_null());
  int copies = 0;
  // Counts by first letter, since the trash chooses the second copy's name. Each comparison adds 0
  // or 1.
  for (const auto& e : fs::directory_iterator(trash / "files")) copies += e.path().filename().string().rfind("b", 0) == 0;
  EXPECT_EQ(copies, 2);

  // A folder that cannot be moved keeps its row, and the command says why.
  create(recording("b", "2025-01-02T10:00:00Z"));
  fs::create_directories(folder);
  // The real trash is set aside, not deleted, and a plain file takes its place so that the move
  // has nowhere to go.
  fs::rename(trash, trash.string() + ".kept");
  std::ofstream(trash) << "a file where the trash should be";
  EXPECT_THAT(fails("delete_recording", {{"id", "b"}}), ::testing::StartsWith("Failed to move the recording's folder to the trash: "));
  EXPECT_FALSE(ok("get_recording", {{"id", "b"}}).is_null());
  EXPECT_TRUE(fs::exists(folder));
  // Puts the shared trash back for later tests. The checks above are EXPECTs, so this still runs
  // when one of them fails.
  fs::remove(trash);
  fs::rename(trash.string() + ".kept", trash);
}

// A notes save and a rename write only their own columns: the transcript lines and the stop's
// fields written meanwhile stay, and search finds the new text.
TEST_F(LibraryCommands, NotesAndTitleAloneAreWrittenToTheRow) {
  const auto end = *core::time::parse_rfc3339("2025-01-01T11:00:00Z");
  // The coroutine reaches its captures through the lambda object. As a temporary argument, that
  // object lives until block_on returns.
  t.rt->block_on([this, end]() -> runtime::Awaitable<void> {
    db::Database::Finish f{end, end, 3600, false, std::string("/rec/a/mixed_audio.wav")};
    auto op = db->finish_recording("a", f);
    co_await std::move(op);
  });
  // Taken after the recording is finished, so the comparison below covers the end, duration and
  // audio path just written.
  const auto before = ok("get_recording", {{"id", "a"}});
  EXPECT_TRUE(ok("update_recording_notes", {{"id", "a"}, {"notes", "decided: ship friday"}}).is_null());
  EXPECT_TRUE(ok("update_recording_title", {{"id", "a"}, {"title", "Ship review"}}).is_null());
  auto row = ok("get_recording", {{"id", "a"}});
  EXPECT_EQ(row["notes"], "decided: ship friday");
  EXPECT_EQ(row["title"], "Ship review");
  // Both saves count as a visit. The times can be compared as text because they begin with the
  // year and run down to the seconds.
  EXPECT_GT(row["visited_at"].get<std::string>(), before["visited_at"].get<std::string>());
  for (const char* kept : {"transcript", "duration", "record_end", "audio_path", "created_at", "is_favorite"})
    EXPECT_EQ(row[kept], before[kept]) << kept;
  EXPECT_EQ(ids(ok("search_recordings", {{"query", "ship friday"}, {"limit", 10}})), (Ids{"a"}));
  EXPECT_EQ(ids(ok("search_recordings", {{"query", "Ship review"}, {"limit", 10}})), (Ids{"a"}));
  // Saving to an unknown id succeeds without effect; the lookup below checks that no row was made.
  EXPECT_TRUE(ok("update_recording_notes", {{"id", "nope"}, {"notes", "x"}}).is_null());
  EXPECT_TRUE(ok("update_recording_title", {{"id", "nope"}, {"title", "x"}}).is_null());
  EXPECT_TRUE(ok("get_recording", {{"id", "nope"}}).is_null());
  EXPECT_NE(fails("update_recording_notes", {{"id", "a"}}).find("notes"), std::string::npos);
  EXPECT_NE(fails("update_recording_title", {{"id", "a"}}).find("title"), std::string::npos);
}

// A recording's files live in the folder its id names: an id that can name no folder is refused
// when the row would be made, and no row is made.
TEST_F(LibraryCommands, CreateRefusesAnIdThatCanNameNoFolder) {
  auto rec = ok("get_recording", {{"id", "b"}});
  // The refused lengths start at 256, one above the longest name accepted below. The others hold a
  // separator, name the parent folder or are empty.
  for (const std::string& bad :
       {std::string(10000, 'x'), std::string(256, 'x'), std::string("a/b"), std::string(".."), std::string("")}) {
    rec["id"] = bad;
    EXPECT_EQ(fails("create_recording", {{"recording", rec}}), core::paths::kInvalidRecordingId) << bad.size();
    // Looking up such an id is answered with null, where creating it is an error.
    EXPECT_TRUE(ok("get_recording", {{"id", bad}}).is_null()) << bad.size();
  }
  // 255 characters is the limit itself and must still be accepted.
  rec["id"] = std::string(255, 'x');
  EXPECT_TRUE(ok("create_recording", {{"recording", rec}}).is_null());
  EXPECT_FALSE(ok("get_recording", {{"id", std::string(255, 'x')}}).is_null());
}

TEST_F(LibraryCommands, RepairRebuildsTheFullTextTable) {
  // Removes the search table behind the commands' back, which leaves repair_database to build it
  // again from the recordings.
  t.rt->block_on([this]() -> runtime::Awaitable<void> {
    std::string sql = "DROP TABLE recordings_fts";
    co_await db->execute(std::move(sql));
  });
  EXPECT_EQ(ok("repair_database"), "Database repaired successfully");
  auto rows = t.rt->block_on([this]() -> runtime::Awaitable<std::vector<db::Row>> {
    std::string sql = "SELECT count(*), count(DISTINCT id) FROM recordings_fts";
    co_return co_await db->query(std::move(sql));
  });
  // The rebuilt table holds one entry for each of the three recordings. The distinct count rules
  // out a total of three reached with a duplicate.
  EXPECT_EQ(std::get<std::int64_t>(rows[0].values[0]), 3);
  EXPECT_EQ(std::get<std::int64_t>(rows[0].values[1]), 3);
  // The triggers are back.
  create(recording("d", "2025-01-04T00:00:00Z"));
  // Repairing again, with the table already in place, succeeds too.
  EXPECT_EQ(ok("repair_database"), "Database repaired successfully");
}

// The text 'yes' is stored in a column that is read as a flag, so row b cannot be converted. The
// listing skips it and still answers the others, and asking for b itself gives null instead of an
// error.
TEST_F(LibraryCommands, UnconvertibleRowIsLeftOut) {
  t.rt->block_on([this]() -> runtime::Awaitable<void> {
    std::string sql = "UPDATE recordings SET is_favorite = 'yes' WHERE id = 'b'";
    co_await db->execute(std::move(sql));
  });
  EXPECT_EQ(ids(ok("list_recordings", {{"limit", 10}, {"offset", 0}})), (Ids{"c", "a"}));
  EXPECT_TRUE(ok("get_recording", {{"id", "b"}}).is_null());
}

// Bytes that are not UTF-8 in one row (written by raw SQL as a blob cast to text) must not fail
// the answers for the whole library: the row's texts are shown with replacement characters.
TEST_F(LibraryCommands, RowWithInvalidUtf8IsListedBesideTheOthers) {
  t.rt->block_on([this]() -> runtime::Awaitable<void> {
    // In the title, C3 announces a following byte that FF cannot be, so each of the two becomes
    // one replacement character, and 20 stays a space. The lone 80 becomes one, and C0 AF at the
    // end of the transcript becomes two.
    co_await db->execute("UPDATE recordings SET title = CAST(X'4D656574C3' || X'FF20' AS TEXT), "
                         "notes = CAST(X'80' AS TEXT), transcript = CAST(X'627564676574C0AF' AS TEXT) WHERE id = 'a'");
  });
  const std::string fffd = "\xEF\xBF\xBD";
  auto listed = ok("list_recordings", {{"limit", 10}, {"offset", 0}});
  ASSERT_EQ(ids(listed), (Ids{"c", "b", "a"}));
  EXPECT_EQ(listed[2]["title"], "Meet" + fffd + fffd + " ");
  EXPECT_EQ(listed[2]["notes"], fffd);
  // The damaged transcript is still searchable by its readable part.
  EXPECT_EQ(ids(ok("search_recordings", {{"query", "budget"}, {"limit", 10}})), (Ids{"a"}));
  EXPECT_EQ(ids(ok("get_recent_recordings", {{"limit", 10}})).size(), 3u);
  auto one = ok("get_recording", {{"id", "a"}});
  EXPECT_EQ(one["transcript"], "budget" + fffd + fffd);
  EXPECT_EQ(ok("get_recording_transcript", {{"recordingId", "a"}}), "budget" + fffd + fffd);
  // The stored bytes themselves are left as they were.
  EXPECT_EQ(get("a")->notes, "\x80");
}

// Times written by other tools with a numeric offset without a colon keep their value.
TEST_F(LibraryCommands, StoredTimesWithOffsetWithoutColonAreRead) {
  t.rt->block_on([this]() -> runtime::Awaitable<void> {
    co_await db->execute("UPDATE recordings SET created_at = '2025-01-01T12:00:00+0200', "
                         "record_start = '2025-01-01 10:00:00.5+0000', record_end = '2025-01-01T05:30:00-0500' "
                         "WHERE id = 'a'");
  });
  auto a = ok("get_recording", {{"id", "a"}});
  // Answers are always in UTC here: 12:00 at +0200 is 10:00, and 05:30 at -0500 is 10:30. The
  // start time also has a space in place of the T, and its fraction .5 is written out as .500.
  EXPECT_EQ(a["created_at"], "2025-01-01T10:00:00Z");
  EXPECT_EQ(a["record_start"], "2025-01-01T10:00:00.500Z");
  EXPECT_EQ(a["record_end"], "2025-01-01T10:30:00Z");
}

// The app has no database registered under it, although all commands are. The arguments are
// complete and valid, so the call can only fail on the missing `db` state, which the error names.
TEST(LibraryWithoutDatabase, CommandsFailBeforeTheirBodies) {
  testsupport::TestApp t;
  dispatch::Dispatcher d{t.app};
  ostrel::register_commands(d);
  auto r = testsupport::call_command(d, "list_recordings", {{"limit", 1}, {"offset", 0}});
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("state not managed for field `db`"), std::string::npos) << r.error;
}

}  // namespace
