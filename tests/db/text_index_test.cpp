// The full-text objects: triggers that keep one text row per recording, the migration of a file
// written by the previous build, and the indexed search against the plain LIKE scan.
#include "db/database.h"
#include "db/db_fixture.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

using namespace dbtest;
namespace fs = std::filesystem;

namespace {

// The previous build's schema, verbatim: triggers keyed by the unindexed id column, an insert
// trigger that leaves the text row of a replaced id behind.
constexpr const char* kPreviousSchema = R"sql(
CREATE TABLE IF NOT EXISTS recordings (
  id TEXT PRIMARY KEY,
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
  visited_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
  title TEXT NOT NULL,
  duration INTEGER DEFAULT NULL,
  transcript TEXT DEFAULT NULL,
  audio_path TEXT DEFAULT NULL,
  notes TEXT NOT NULL DEFAULT '',
  is_favorite BOOLEAN NOT NULL DEFAULT FALSE,
  record_start TEXT DEFAULT NULL,
  record_end TEXT DEFAULT NULL
);
CREATE INDEX IF NOT EXISTS idx_recordings_created_at ON recordings(created_at DESC);
CREATE VIRTUAL TABLE IF NOT EXISTS recordings_fts USING fts5(
  id UNINDEXED,
  title,
  notes,
  transcript
);
CREATE TRIGGER IF NOT EXISTS recordings_ai AFTER INSERT ON recordings BEGIN
  INSERT INTO recordings_fts(id, title, notes, transcript)
  VALUES (new.id, new.title, new.notes, new.transcript);
END;
CREATE TRIGGER IF NOT EXISTS recordings_ad AFTER DELETE ON recordings BEGIN
  DELETE FROM recordings_fts WHERE id = old.id;
END;
CREATE TRIGGER IF NOT EXISTS recordings_au AFTER UPDATE ON recordings BEGIN
  DELETE FROM recordings_fts WHERE id = old.id;
  INSERT INTO recordings_fts(id, title, notes, transcript)
  VALUES (new.id, new.title, new.notes, new.transcript);
END;
ALTER TABLE recordings ADD COLUMN event_id TEXT DEFAULT NULL;
ALTER TABLE recordings ADD COLUMN event_title TEXT DEFAULT NULL;
ALTER TABLE recordings ADD COLUMN event_start_time INTEGER DEFAULT NULL;
ALTER TABLE recordings ADD COLUMN event_end_time INTEGER DEFAULT NULL;
ALTER TABLE recordings ADD COLUMN event_attendees TEXT DEFAULT NULL;
ALTER TABLE recordings ADD COLUMN meeting_url TEXT DEFAULT NULL;
)sql";

constexpr const char* kScan =
    "SELECT * FROM recordings\nWHERE title LIKE ?1\nOR notes LIKE ?1\nOR transcript LIKE ?1\n"
    "ORDER BY created_at DESC\nLIMIT ?2";

struct TextIndexTest : DbTest {
  std::vector<std::string> column(const std::string& sql, std::vector<db::Param> params = {}) {
    auto rows = run([this, sql, params]() -> runtime::Awaitable<std::vector<db::Row>> {
      co_return co_await db->query(sql, params);
    });
    std::vector<std::string> out;
    for (const auto& r : rows) {
      const auto& v = r.values.at(0);
      if (auto s = std::get_if<std::string>(&v)) out.push_back(*s);
      else if (auto i = std::get_if<std::int64_t>(&v)) out.push_back(std::to_string(*i));
      else out.push_back("NULL");
    }
    return out;
  }
  void exec(std::string sql) {
    run([this, sql]() -> runtime::Awaitable<void> { co_await db->execute(sql); });
  }
  // The full-text copy holds exactly one row per recording, keyed by its rowid, with its text; the
  // trigram index holds the same rowids.
  void expect_index_is_a_rebuild() {
    const char* each = "SELECT rowid || '|' || id || '|' || title || '|' || notes || '|' || "
                       "coalesce(transcript, '<null>') FROM ";
    EXPECT_EQ(column(std::string(each) + "recordings_fts ORDER BY rowid"),
              column(std::string(each) + "recordings ORDER BY rowid"));
    EXPECT_EQ(column("SELECT rowid FROM recordings_trigram ORDER BY rowid"),
              column("SELECT rowid FROM recordings ORDER BY rowid"));
  }
  std::vector<std::string> search(std::string q, std::int64_t limit) {
    auto found = run([this, q, limit]() -> runtime::Awaitable<std::vector<db::Recording>> {
      co_return co_await db->search_recordings(q, limit);
    });
    std::vector<std::string> ids;
    for (const auto& r : found) ids.push_back(r.id);
    return ids;
  }
  // One page of the search as the page asks for it: summaries, from `offset` on.
  std::vector<std::string> search_page(std::string q, std::int64_t limit, std::int64_t offset) {
    auto text = run([this, q, limit, offset]() -> runtime::Awaitable<std::string> {
      co_return co_await db->search_recordings_text(q, limit, db::Fields::Summary, offset);
    });
    std::vector<std::string> ids;
    for (const auto& r : core::json::parse(text)) ids.push_back(r.at("id"));
    return ids;
  }
  std::vector<std::string> scan(const std::string& q, std::int64_t limit) {
    return column(kScan, {"%" + q + "%", limit});
  }
  // For every trigram of the stored texts and of `gone` (texts no row holds any longer), the rowids
  // the trigram index answers. Equal maps of two indexes mean they hold the same rows for every
  // token those texts have.
  std::map<std::string, std::vector<std::string>> trigram_answers(const std::vector<std::string>& gone) {
    std::string texts = "SELECT title AS s FROM recordings UNION ALL SELECT notes FROM recordings UNION ALL "
                        "SELECT transcript FROM recordings WHERE transcript IS NOT NULL";
    std::vector<db::Param> params;
    for (const auto& g : gone) {
      params.push_back(g);
      texts += " UNION ALL SELECT ?" + std::to_string(params.size());
    }
    auto grams = column("WITH RECURSIVE t(s) AS (" + texts + "), g(s, i) AS (SELECT s, 1 FROM t UNION ALL "
                        "SELECT s, i + 1 FROM g WHERE i + 3 <= length(s)) "
                        "SELECT DISTINCT substr(s, i, 3) FROM g WHERE length(s) >= 3",
                        params);
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& gram : grams) {
      std::string quoted = "\"";
      for (char ch : gram) quoted += ch == '"' ? std::string("\"\"") : std::string(1, ch);
      out[gram] = column("SELECT rowid FROM recordings_trigram WHERE recordings_trigram MATCH ?1 ORDER BY rowid",
                         {quoted + "\""});
    }
    return out;
  }
  void expect_trigram_index_whole() {
    EXPECT_NO_THROW(exec("INSERT INTO recordings_trigram(recordings_trigram) VALUES ('integrity-check')"));
  }
  // Every write FTS5 makes lands in its _data table; unchanged bytes there mean no trigger wrote.
  std::vector<std::string> index_pages() {
    return column("SELECT id || ':' || hex(block) FROM recordings_fts_data UNION ALL "
                  "SELECT id || ':' || hex(block) FROM recordings_trigram_data");
  }
};

core::time::Nanos minute(int n) { return *core::time::parse_rfc3339("2025-01-01T00:00:00Z") + std::chrono::minutes(n); }

TEST_F(TextIndexTest, TriggersKeepOneTextRowPerRecording) {
  auto a = make_recording("a", minute(1), "Budget review");
  a.transcript = "[Mic] first line";
  create(a);
  create(make_recording("b", minute(2), "Standup"));
  expect_index_is_a_rebuild();

  // A replaced id leaves one text row, with the new text.
  auto again = make_recording("a", minute(3), "Budget review, again");
  again.notes = "replaced";
  create(again);
  expect_index_is_a_rebuild();
  EXPECT_EQ(column("SELECT title FROM recordings_fts WHERE id = 'a'"), (std::vector<std::string>{"Budget review, again"}));

  // An OR IGNORE of an existing id keeps the row and its text.
  exec("INSERT OR IGNORE INTO recordings (id, created_at, visited_at, title) VALUES "
       "('a', '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00', 'ignored')");
  expect_index_is_a_rebuild();
  exec("UPDATE recordings SET title = 'Budget review, third' WHERE id = 'a'");
  expect_index_is_a_rebuild();

  // Changes of other columns write nothing to either index; text changes do.
  auto pages = index_pages();
  run([this]() -> runtime::Awaitable<void> {
    co_await db->toggle_favorite("a");
    co_await db->set_audio_path("a", "/x/audio.wav");
    db::Database::Finish f{minute(9), minute(9), 60, false, std::string("/x/mixed.wav")};
    co_await db->finish_recording("a", f);
  });
  auto same = *get("a");
  same.visited_at = minute(10);
  same.is_favorite = false;
  run([this, same]() -> runtime::Awaitable<void> { co_await db->update_recording(same); });
  EXPECT_EQ(index_pages(), pages);

  run([this]() -> runtime::Awaitable<void> { co_await db->append_transcript_line("a", "[System] second line"); });
  EXPECT_NE(index_pages(), pages);
  expect_index_is_a_rebuild();
  same = *get("a");
  same.title = "Renamed";
  run([this, same]() -> runtime::Awaitable<void> { co_await db->update_recording(same); });
  exec("UPDATE recordings SET id = 'b2' WHERE id = 'b'");
  expect_index_is_a_rebuild();
  EXPECT_EQ(search("second line", 10), (std::vector<std::string>{"a"}));
  EXPECT_EQ(search("renamed", 10), (std::vector<std::string>{"a"}));

  run([this]() -> runtime::Awaitable<void> { co_await db->delete_recording("a"); });
  expect_index_is_a_rebuild();
  EXPECT_TRUE(search("second line", 10).empty());
}

TEST_F(TextIndexTest, FileOfThePreviousBuildIsRebuiltOnceAndThenKeptInStep) {
  db.reset();
  file = t.dir.path() / "previous.db";
  // Written as the previous build did, a replacement included: two text rows for "r1".
  raw_exec(file, kPreviousSchema);
  raw_exec(file,
           "INSERT OR REPLACE INTO recordings (id, created_at, visited_at, title, transcript, notes) VALUES "
           "('r1', '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00', 'Planning', 'old text', ''),"
           "('r2', '2025-01-02T00:00:00+00:00', '2025-01-02T00:00:00+00:00', 'Retro', NULL, 'went well'),"
           "('r3', '2025-01-03T00:00:00+00:00', '2025-01-03T00:00:00+00:00', 'Sync', 'zebrafish data', '');"
           "INSERT OR REPLACE INTO recordings (id, created_at, visited_at, title, transcript, notes) VALUES "
           "('r1', '2025-01-04T00:00:00+00:00', '2025-01-04T00:00:00+00:00', 'Planning', 'new text', '');");
  db = open();
  ASSERT_EQ(column("SELECT count(*) FROM recordings_fts WHERE id = 'r1'"), (std::vector<std::string>{"1"}));
  expect_index_is_a_rebuild();
  EXPECT_EQ(search("zebrafish", 10), (std::vector<std::string>{"r3"}));
  EXPECT_TRUE(search("old text", 10).empty());

  // Reopening finds the objects current and leaves the index as it is.
  auto pages = index_pages();
  db.reset();
  db = open();
  EXPECT_EQ(index_pages(), pages);

  // Updates, deletes and replacements keep one text row per recording.
  run([&]() -> runtime::Awaitable<void> {
    co_await db->append_transcript_line("r2", "[Mic] first words");
    co_await db->toggle_favorite("r3");
    co_await db->delete_recording("r3");
  });
  create(make_recording("r1", minute(5), "Planning, replaced"));
  create(make_recording("r4", minute(6), "New one"));
  expect_index_is_a_rebuild();
  EXPECT_EQ(column("SELECT count(*) FROM recordings_fts"), (std::vector<std::string>{"3"}));
}

TEST_F(TextIndexTest, GrownTranscriptsIndexExactlyAsARebuild) {
  struct Start {
    const char* id;
    std::optional<std::string> transcript;
  };
  const Start starts[] = {{"ascii", "[Mic] hello there"}, {"accent", "[Mic] un été"}, {"greek", "Σίσυφος"},
                          {"empty", ""}, {"null", std::nullopt}, {"one", "x"}, {"two", "ab"}};
  int n = 0;
  for (const auto& st : starts) {
    auto r = make_recording(st.id, minute(n++), std::string("Title ") + st.id);
    r.transcript = st.transcript;
    create(r);
  }
  const std::string lines[] = {"[System] ÄRGER und straße", "[Mic] plain words", "[Mic] σίσυφος ends",
                               "「日本語の文」", "[Mic] \"quoted\" it's", "z"};
  std::vector<std::string> gone;
  for (int round = 0; round < 12; ++round) {
    for (const auto& st : starts) {
      std::string line = lines[(round + n++) % std::size(lines)];
      run([&]() -> runtime::Awaitable<void> { co_await db->append_transcript_line(st.id, line); });
    }
    // Between the appends: whole-text changes, which re-index the row.
    if (round == 3) {
      auto r = *get("ascii");
      gone.push_back(*r.transcript);
      r.transcript = "[Mic] started over";
      r.title = "Renamed";
      run([&]() -> runtime::Awaitable<void> { co_await db->update_recording(r); });
    }
    if (round == 5) exec("UPDATE recordings SET notes = 'noted by hand' WHERE id = 'greek'");
    if (round == 7) {
      // A line with a NUL: every later change of that row takes the whole-text path.
      run([&]() -> runtime::Awaitable<void> {
        co_await db->append_transcript_line("two", std::string("[Mic] before\0after", 19));
        co_await db->toggle_favorite("two");
      });
    }
  }
  expect_trigram_index_whole();
  for (std::string q : {"there\n[System] ÄR", "été\n[Mic]", "ends\n「日本", "x\n[", "ab\n[Mic]", "started over",
                        "before", "after", "hello there", "noted by", "quoted\" it"})
    EXPECT_EQ(search(q, 100), scan(q, 100)) << q;

  auto grown = trigram_answers(gone);
  run([this]() -> runtime::Awaitable<void> { co_await db->repair_fts(); });
  EXPECT_EQ(trigram_answers(gone), grown);

  // Grow again after the rebuild, then remove every row: each removal takes out the trigrams of
  // the whole text, which the index must hold, and leaves none behind.
  for (const auto& st : starts)
    run([&]() -> runtime::Awaitable<void> { co_await db->append_transcript_line(st.id, "[Mic] last words"); });
  for (const auto& [gram, rows] : trigram_answers(gone)) gone.push_back(gram);
  for (const auto& st : starts)
    run([&]() -> runtime::Awaitable<void> { co_await db->delete_recording(st.id); });
  expect_trigram_index_whole();
  for (const auto& [gram, rows] : trigram_answers(gone)) EXPECT_TRUE(rows.empty()) << gram;
}

// A meeting-length transcript: lines of about 40 bytes, `bytes` in all.
std::string meeting_transcript(std::size_t bytes) {
  std::string out;
  for (int n = 0; out.size() < bytes; ++n) out += "[Mic] we went over item " + std::to_string(n) + " of the plan\n";
  return out;
}

// A recognised line rewrites the row and adds its trigrams; the full-text copy of the transcript
// follows once it stops growing. Grown rows that are replaced, deleted or left by a closed or
// killed process end with the copy exactly as a rebuild writes it.
TEST_F(TextIndexTest, GrownTranscriptIsCopiedOnceItStopsGrowing) {
  auto live = make_recording("live", minute(1), "Planning");
  live.transcript = meeting_transcript(36000);
  create(live);
  auto other = make_recording("other", minute(2), "Retro");
  other.transcript = "[Mic] short";
  create(other);

  // The log each line writes: the row, which SQLite rewrites whole, the file's header page and a
  // few pages of the trigram index; not a re-index of the whole transcript (about 270 KB a line),
  // nor the old row's pages overwritten with zeros.
  exec("PRAGMA wal_checkpoint(TRUNCATE)");
  const int lines = 10;
  for (int i = 0; i < lines; ++i)
    run([&]() -> runtime::Awaitable<void> { co_await db->append_transcript_line("live", "[Mic] line " + std::to_string(i)); });
  auto wal = fs::file_size(file.string() + "-wal");
  EXPECT_LE(wal / lines, 36000u + 8 * 4096) << wal;
  EXPECT_EQ(search("line 9", 10), (std::vector<std::string>{"live"}));
  run([this]() -> runtime::Awaitable<void> { co_await db->settle_transcripts(); });
  expect_index_is_a_rebuild();
  EXPECT_EQ(count("SELECT count(*) FROM recordings_grown"), 0);

  // Replaced and deleted while grown: the old text's trigrams go with it.
  run([this]() -> runtime::Awaitable<void> {
    co_await db->append_transcript_line("live", "[Mic] before the replacement");
    co_await db->append_transcript_line("other", "[Mic] before the removal");
  });
  auto replaced = make_recording("live", minute(3), "Planning again");
  replaced.transcript = "[Mic] a fresh start";
  create(replaced);
  run([this]() -> runtime::Awaitable<void> { co_await db->delete_recording("other"); });
  expect_index_is_a_rebuild();
  expect_trigram_index_whole();
  EXPECT_TRUE(search("before the", 10).empty());
  EXPECT_TRUE(search("item 12 of", 10).empty());
  EXPECT_EQ(count("SELECT count(*) FROM recordings_grown"), 0);

  // Other changes of a grown row index it whole at once.
  run([this]() -> runtime::Awaitable<void> {
    co_await db->append_transcript_line("live", "[Mic] then a rename");
    co_await db->execute("UPDATE recordings SET title = 'Renamed' WHERE id = 'live'");
  });
  expect_index_is_a_rebuild();

  // Closing the database copies what grew; a process killed before that leaves the note in the
  // file, and the next open copies it.
  run([this]() -> runtime::Awaitable<void> { co_await db->append_transcript_line("live", "[Mic] last words"); });
  db.reset();
  raw_exec(file, "CREATE TABLE checked AS SELECT count(*) AS n FROM recordings_grown");
  raw_exec(file, "UPDATE recordings SET transcript = transcript || char(10) || 'after the kill' WHERE id = 'live'");
  db = open();
  EXPECT_EQ(count("SELECT n FROM checked"), 0);
  expect_index_is_a_rebuild();
  EXPECT_EQ(count("SELECT count(*) FROM recordings_grown"), 0);

  // Left alone, the lines are copied once the quiet period passes.
  db.reset();
  db::Database::Limits quick;
  quick.transcript_settle = 200ms;
  db = t.rt->block_on(db::Database::open(file, quick));
  for (int i = 0; i < 3; ++i)
    run([&]() -> runtime::Awaitable<void> { co_await db->append_transcript_line("live", "[Mic] quiet " + std::to_string(i)); });
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (count("SELECT count(*) FROM recordings_grown") != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  expect_index_is_a_rebuild();
}

TEST_F(TextIndexTest, TriggersOfAnEarlierBuildAreReplacedWithoutARebuild) {
  auto a = make_recording("a", minute(1), "Planning");
  a.transcript = "[Mic] first words";
  create(a);
  create(make_recording("b", minute(2), "Retro"));
  run([this]() -> runtime::Awaitable<void> {
    co_await db->append_transcript_line("a", "[Mic] second words");
    co_await db->settle_transcripts();
  });
  auto pages = index_pages();
  db.reset();
  // The update trigger as an earlier build wrote it: the whole text re-indexed on every change,
  // and no table of grown transcripts.
  raw_exec(file, R"sql(DROP TABLE recordings_grown;
DROP TRIGGER recordings_au;
CREATE TRIGGER recordings_au AFTER UPDATE OF id, title, notes, transcript ON recordings
WHEN old.id IS NOT new.id OR old.title IS NOT new.title OR old.notes IS NOT new.notes
  OR old.transcript IS NOT new.transcript BEGIN
  DELETE FROM recordings_fts WHERE rowid = old.rowid;
  INSERT OR REPLACE INTO recordings_fts(rowid, id, title, notes, transcript)
  VALUES (new.rowid, new.id, new.title, new.notes, new.transcript);
  INSERT INTO recordings_trigram(recordings_trigram, rowid, title, notes, transcript)
  VALUES ('delete', old.rowid, old.title, old.notes, old.transcript);
  INSERT INTO recordings_trigram(rowid, title, notes, transcript)
  VALUES (new.rowid, new.title, new.notes, new.transcript);
END)sql");
  db = open();
  EXPECT_EQ(index_pages(), pages);
  EXPECT_EQ(count("SELECT count(*) FROM sqlite_master WHERE name = 'recordings_au' AND sql LIKE '%recordings_grown%'"), 1);
  run([this]() -> runtime::Awaitable<void> { co_await db->append_transcript_line("a", "[Mic] third words"); });
  EXPECT_EQ(search("third words", 10), (std::vector<std::string>{"a"}));
  run([this]() -> runtime::Awaitable<void> { co_await db->settle_transcripts(); });
  expect_index_is_a_rebuild();

  // A trigger missing may have let rows change unindexed: the index is rebuilt from the rows.
  db.reset();
  raw_exec(file, "DROP TRIGGER recordings_au; UPDATE recordings SET transcript = 'unindexed words' WHERE id = 'b'");
  db = open();
  EXPECT_EQ(search("unindexed", 10), (std::vector<std::string>{"b"}));
  expect_index_is_a_rebuild();
  expect_trigram_index_whole();
}

TEST_F(TextIndexTest, SearchAnswersExactlyAsTheLikeScan) {
  struct Row {
    const char* id;
    const char* title;
    const char* notes;
    std::optional<std::string> transcript;
  };
  const Row rows[] = {
      {"ascii", "Weekly MEETING", "", std::string("[Mic] we should meet again next week")},
      {"upper", "ÉTÉ planning", "Straße", std::nullopt},
      {"lower", "été planning", "strasse", std::string("ÄRGER und ärger")},
      {"greek", "Σίσυφος", "σίσυφος", std::string("ΣΊΣΥΦΟΣ")},
      {"percent", "50% done", "a_c literally", std::string("100 percent")},
      {"abc", "abc", "x", std::string("ABC abd aXc")},
      {"quotes", "say \"hi\" it's", "back\\slash", std::string("tab\there")},
      {"null", "Null transcript", "", std::nullopt},
      {"short", "ab", "", std::string("a")},
      {"long", "Roadmap", "", std::string(200, 'z') + " roadmap review of the quarter"},
      {"spaces", "  lead", "trail  ", std::string("two  spaces")},
  };
  int n = 0;
  for (const auto& r : rows) {
    auto rec = make_recording(r.id, minute(n++), r.title);
    rec.notes = r.notes;
    rec.transcript = r.transcript;
    create(rec);
  }
  const char* queries[] = {
      "", "a", "ab", "abc", "ABC", "aBd", "a_c", "a%c", "%", "_", "__", "___", "50%", "0% d", "meeting", "MEETING",
      "mEeT", "eek", "été", "ÉTÉ", "Été", "ÉT", "straße", "STRASSE", "Strasse", "ärger", "ÄRGER", "Ärger", "σίσυφος",
      "ΣΊΣΥΦΟΣ", "Σίσυφος", "ίσυ", "\"hi\"", "it's", "\\", "back\\slash", "tab\th", "null", "Null tra",
      "transcript", "zzz", "zzzz roadmap", "roadmap%quarter", "road_ap", "review%of%the", "%%%", "_b_", "two  sp",
      "lead", "  le", "ail  ", "nothing here", "ab%zz", "rr_r", "\xC3\xA9t\xC3\xA9%ning",
  };
  for (std::string q : queries)
    for (std::int64_t limit : {100, 2, 0, -1}) EXPECT_EQ(search(q, limit), scan(q, limit)) << q << " limit " << limit;

  // Queries the index serves: ones with a run of three characters or more.
  EXPECT_TRUE(db::trigram_terms("abc"));
  EXPECT_TRUE(db::trigram_terms("x%été"));
  EXPECT_FALSE(db::trigram_terms("ab%cd_ef"));
  EXPECT_FALSE(db::trigram_terms(std::string("ab\0cde", 6)));
  EXPECT_FALSE(db::trigram_terms("\xff\xfe\xfd"));
  // LIKE folds ASCII letters only: the index's wider folding never lets another case through.
  EXPECT_EQ(search("été", 10), (std::vector<std::string>{"lower"}));
  EXPECT_EQ(search("ÉTÉ", 10), (std::vector<std::string>{"upper"}));
  EXPECT_EQ(search("meeting", 10), (std::vector<std::string>{"ascii"}));

  // The answers of a long query do come from the index: with it emptied they are gone, and the
  // repair brings them back.
  exec("INSERT INTO recordings_trigram(recordings_trigram) VALUES ('delete-all')");
  EXPECT_TRUE(search("meeting", 10).empty());
  EXPECT_EQ(search("ab", 10), scan("ab", 10));
  run([this]() -> runtime::Awaitable<void> { co_await db->repair_fts(); });
  expect_index_is_a_rebuild();
  for (std::string q : queries) EXPECT_EQ(search(q, 100), scan(q, 100)) << q;

  // Without the index (a repair that stopped half way) the search still answers, by the scan.
  exec("DROP TRIGGER recordings_bi");
  exec("DROP TRIGGER recordings_ai");
  exec("DROP TRIGGER recordings_ad");
  exec("DROP TRIGGER recordings_au");
  exec("DROP TABLE recordings_trigram");
  EXPECT_EQ(search("meeting", 10), (std::vector<std::string>{"ascii"}));
}

// The plan follows how common the words are; the answers, ties of the sort key included, stay
// those of the scan: words in most rows, in one old row, in a few old rows that share their
// creation times (as many as some limits, more than others), only in the newest rows, and in none.
TEST_F(TextIndexTest, SearchPlansAnswerAsTheScanForCommonAndRareWords) {
  for (int i = 0; i < 40; ++i) {
    // Three recordings share each creation time.
    auto r = make_recording("r" + std::to_string(i), minute(i / 3), "Sync " + std::to_string(i));
    r.transcript = std::string("[Mic] ") + (i % 3 == 1 ? "a short chat" : "the roadmap review went on");
    if (i == 2) *r.transcript += " zebrafish";
    if (i >= 3 && i < 9) *r.transcript += " kelp forest";
    if (i >= 37) *r.transcript += " freshly made";
    create(r);
  }
  for (std::string q :
       {"roadmap review", "review", "roadmap%went", "zebrafish", "kelp forest", "freshly", "short chat", "nowhere"})
    for (std::int64_t limit : {1, 2, 5, 6, 7, 20, 100, 0, -1})
      EXPECT_EQ(search(q, limit), scan(q, limit)) << q << " " << limit;
  // Page after page by offset, until a short one: the scan's rows, each once, in its order.
  for (std::string q : {"roadmap review", "zebrafish", "kelp", "freshly", "short chat", "on", "nowhere"}) {
    for (std::int64_t size : {1, 4, 7}) {
      std::vector<std::string> paged;
      for (std::int64_t offset = 0;; offset += size) {
        auto page = search_page(q, size, offset);
        paged.insert(paged.end(), page.begin(), page.end());
        if (std::int64_t(page.size()) < size) break;
      }
      EXPECT_EQ(paged, scan(q, -1)) << q << " pages of " << size;
    }
  }
  EXPECT_EQ(search_page("review", 3, -5), search_page("review", 3, 0));
}

TEST_F(TextIndexTest, SqliteFailuresCarryTheirResultCode) {
  exec("INSERT INTO tags (id, name) VALUES ('t1', 'work')");
  try {
    exec("INSERT INTO tags (id, name) VALUES ('t2', 'work')");
    ADD_FAILURE() << "duplicate tag accepted";
  } catch (const db::SqliteError& e) {
    EXPECT_EQ(e.extended_code(), SQLITE_CONSTRAINT_UNIQUE) << e.what();
    EXPECT_EQ(e.code(), SQLITE_CONSTRAINT);
    EXPECT_STREQ(e.what(), "UNIQUE constraint failed: tags.name");
  }
}

}  // namespace
