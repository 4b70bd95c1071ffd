#include "db/database.h"
#include "db/db_fixture.h"
#include "lib/allocator.h"
#include "os/process.h"
#include "support/proc_status.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace dbtest;
using core::time::Nanos;
namespace fs = std::filesystem;

namespace {

Nanos at(const char* text) { return *core::time::parse_rfc3339(text); }

TEST_F(DbTest, FirstOpenCreatesFolderSchemaAndMigratedColumnsAndReopenTolerates) {
  EXPECT_TRUE(fs::exists(file));
  for (const char* name : {"recordings", "participants", "recording_participants", "tags", "recording_tags",
                           "recordings_fts", "idx_recordings_created_at", "idx_recordings_visited_at",
                           "idx_recordings_is_favorite", "idx_recordings_title", "idx_recordings_event_id",
                           "recordings_ai", "recordings_ad", "recordings_au", "recordings_bi", "recordings_trigram"})
    EXPECT_EQ(count("SELECT count(*) FROM sqlite_master WHERE name = '" + std::string(name) + "'"), 1) << name;
  EXPECT_EQ(count("SELECT count(*) FROM pragma_table_info('recordings')"), 17);
  EXPECT_EQ(count("SELECT count(*) FROM pragma_journal_mode WHERE journal_mode = 'wal'"), 1);

  create(make_recording("r1", at("2025-01-01T10:00:00Z")));
  db.reset();
  db = open();  // the migrations are refused as duplicates and the open still succeeds
  EXPECT_TRUE(get("r1"));
}

TEST(DbOpen, OldSchemaGainsEventColumnsAndItsRowsReadWithThemEmpty) {
  testsupport::TestApp t;
  auto file = t.dir.path() / "old.db";
  raw_exec(file,
           "CREATE TABLE recordings (id TEXT PRIMARY KEY, created_at TEXT NOT NULL, visited_at TEXT NOT NULL, "
           "title TEXT NOT NULL, duration INTEGER, transcript TEXT, audio_path TEXT, notes TEXT NOT NULL DEFAULT '', "
           "is_favorite BOOLEAN NOT NULL DEFAULT FALSE, record_start TEXT, record_end TEXT);"
           "INSERT INTO recordings (id, created_at, visited_at, title, duration, is_favorite) VALUES "
           "('old', '2024-05-01T08:00:00+00:00', '2024-05-01T08:00:00+00:00', 'Old one', 42, 1);");
  auto db = t.rt->block_on(db::Database::open(file));
  auto r = t.rt->block_on([db]() -> runtime::Awaitable<std::optional<db::Recording>> {
    co_return co_await db->get_recording("old");
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->title, "Old one");
  EXPECT_EQ(r->duration, 42);
  EXPECT_TRUE(r->is_favorite);
  EXPECT_FALSE(r->event_id || r->event_title || r->event_start_time || r->event_end_time || r->event_attendees ||
               r->meeting_url);
  auto cols = t.rt->block_on([db]() -> runtime::Awaitable<std::vector<db::Row>> {
    co_return co_await db->query("SELECT name FROM pragma_table_info('recordings')");
  });
  EXPECT_EQ(cols.size(), 17u);
}

TEST(DbOpen, FailuresFailTheOpen) {
  testsupport::TestApp t;
  // A folder that cannot be created: below a regular file.
  std::ofstream(t.dir.path() / "plain") << "x";
  EXPECT_THROW(t.rt->block_on(db::Database::open(t.dir.path() / "plain" / "sub" / "recordings.db")), core::Error);

  // A schema statement that fails: an index name taken by a table.
  auto file = t.dir.path() / "clash.db";
  raw_exec(file, "CREATE TABLE idx_recordings_title (x);");
  try {
    t.rt->block_on(db::Database::open(file));
    ADD_FAILURE() << "open succeeded";
  } catch (const core::Error& e) {
    EXPECT_NE(std::string(e.what()).find("idx_recordings_title"), std::string::npos) << e.what();
  }

  // A migration refused for another reason than an existing column: `recordings` is a view.
  auto view = t.dir.path() / "view.db";
  raw_exec(view, "CREATE VIEW recordings AS SELECT 1 AS id;");
  EXPECT_THROW(t.rt->block_on(db::Database::open(view)), core::Error);
}

TEST_F(DbTest, RowOperations) {
  auto r = make_recording("rec", at("2025-03-04T05:06:07.123456Z"), "First");
  r.record_start = at("2025-03-04T05:06:07.5Z");
  r.duration = 12;
  r.event_start_time = 1700000000000;
  r.meeting_url = "https://meet.example/abc";
  create(r);
  auto back = get("rec");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->created_at, r.created_at);  // fraction kept
  EXPECT_EQ(back->record_start, r.record_start);
  EXPECT_EQ(back->event_start_time, 1700000000000);
  EXPECT_EQ(back->meeting_url, r.meeting_url);
  EXPECT_EQ(count("SELECT count(*) FROM recordings WHERE created_at = '2025-03-04T05:06:07.123456+00:00'"), 1);

  // update_recording never changes created_at or record_start.
  auto changed = *back;
  changed.title = "Second";
  changed.created_at = at("2030-01-01T00:00:00Z");
  changed.record_start = std::nullopt;
  changed.duration = std::nullopt;
  run([this, changed]() -> runtime::Awaitable<void> { co_await db->update_recording(changed); });
  back = get("rec");
  EXPECT_EQ(back->title, "Second");
  EXPECT_EQ(back->created_at, r.created_at);
  EXPECT_EQ(back->record_start, r.record_start);
  EXPECT_FALSE(back->duration);

  // Missing ids: nothing happens and nothing fails.
  auto ghost = make_recording("ghost", at("2025-01-01T00:00:00Z"));
  run([this, ghost]() -> runtime::Awaitable<void> {
    co_await db->update_recording(ghost);
    co_await db->delete_recording("ghost-id");
  });
  EXPECT_FALSE(get("ghost"));

  // Insert or replace replaces the whole row and its full-text entry.
  auto replaced = make_recording("rec", at("2026-01-01T00:00:00Z"), "Replaced");
  create(replaced);
  EXPECT_EQ(get("rec")->created_at, replaced.created_at);
  EXPECT_EQ(count("SELECT count(*) FROM recordings_fts WHERE id = 'rec'"), 1);

  run([this]() -> runtime::Awaitable<void> { co_await db->delete_recording("rec"); });
  EXPECT_FALSE(get("rec"));
  EXPECT_EQ(count("SELECT count(*) FROM recordings_fts"), 0);
}

TEST_F(DbTest, RowConversionOfOddStoredValues) {
  raw_exec(file,
           "INSERT INTO recordings (id, created_at, visited_at, title, is_favorite, record_end, event_start_time) "
           "VALUES ('badtime', 'not a time', '2025-01-01 10:00:00Z', 't', 0, 'never', 'text in an int column');"
           "INSERT INTO recordings (id, created_at, visited_at, title, is_favorite) "
           "VALUES ('badfav', '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z', 't', 'yes');");
  auto before = core::time::now();
  auto r = get("badtime");
  ASSERT_TRUE(r);
  EXPECT_GE(r->created_at, before);  // unreadable: the current time
  EXPECT_EQ(r->visited_at, at("2025-01-01T10:00:00Z"));  // a blank separator is accepted
  EXPECT_FALSE(r->record_end);
  EXPECT_FALSE(r->event_start_time);
  EXPECT_FALSE(get("badfav"));  // a text flag fails the conversion
  auto all = run([this]() -> runtime::Awaitable<std::vector<db::Recording>> {
    co_return co_await db->list_recordings(-1, 0);
  });
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].id, "badtime");
}

TEST_F(DbTest, PoolRunsStatementsConcurrentlyWithinItsLimit) {
  for (int i = 0; i < 20; ++i) create(make_recording("r" + std::to_string(i), core::time::now()));
  auto db2 = db;
  auto n = run([db2]() -> runtime::Awaitable<std::size_t> {
    auto ex = co_await asio::this_coro::executor;
    runtime::TaskSet tasks;
    std::atomic<std::size_t> rows{0};
    for (int i = 0; i < 40; ++i)
      tasks.spawn(ex, [db2, &rows]() -> runtime::Awaitable<void> {
        std::string q = "meet";  // matches every title, ASCII case ignored
        auto found = co_await db2->search_recordings(q, 100);
        rows += found.size();
      });
    co_await tasks.wait_all_for(std::chrono::seconds(20));
    co_return rows.load();
  });
  EXPECT_EQ(n, 40u * 20u);
  EXPECT_LE(db->open_connections(), 6u);
  EXPECT_GE(db->open_connections(), 1u);
}

// Another program on the same file (the sqlite3 shell here) and this one keep seeing each other's
// writes after the pool has grown: opening a further connection must not drop the locks that tell
// the other program this one still has the file open, or its exit takes the write-ahead log away
// from under this program's connections, whose later writes then reach no one and are lost.
TEST_F(DbTest, AnotherProgramAndThisOneSeeEachOthersWritesAfterThePoolGrows) {
  for (int i = 0; i < 20; ++i) create(make_recording("r" + std::to_string(i), core::time::now()));
  auto db2 = db;
  // Overlapping searches make the pool open further connections (a loaded machine may need more
  // than one round for them to overlap).
  for (int round = 0; round < 10 && db->open_connections() < 2; ++round)
    run([db2]() -> runtime::Awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      runtime::TaskSet tasks;
      for (int i = 0; i < 40; ++i)
        tasks.spawn(ex, [db2]() -> runtime::Awaitable<void> { co_await db2->search_recordings("meet", 100); });
      co_await tasks.wait_all_for(std::chrono::seconds(20));
    });
  ASSERT_GE(db->open_connections(), 2u);
  const auto shell = [this](const std::string& sql) {
    auto r = os::run({"sqlite3", "-cmd", ".timeout 5000", file.string(), sql}, 20s);
    EXPECT_EQ(r.exit_status, 0) << sql << ": " << r.error;
    while (!r.output.empty() && r.output.back() == '\n') r.output.pop_back();
    return r.output;
  };
  shell("INSERT INTO recordings (id, created_at, visited_at, title) VALUES ('theirs', '2026-12-01T10:00:00Z', "
        "'2026-12-01T10:00:00Z', 'From the shell')");
  EXPECT_TRUE(get("theirs").has_value());
  create(make_recording("ours", core::time::now()));
  run([this]() -> runtime::Awaitable<void> { co_await db->delete_recording("r0"); });
  EXPECT_EQ(shell("SELECT count(*) FROM recordings WHERE id = 'ours'"), "1");
  EXPECT_EQ(shell("SELECT count(*) FROM recordings WHERE id = 'r0'"), "0");
  // What this program wrote is in the file for the next one that opens it.
  db.reset();
  EXPECT_EQ(shell("SELECT count(*) FROM recordings"), "21");
}

// The favourite switch runs on the caller's thread only when it need not wait: with another
// connection holding the write lock it waits for it on the pool instead, and still flips the flag
// once the lock is gone.
TEST_F(DbTest, ToggleFavoriteWaitsForAnotherWriter) {
  create(make_recording("r", core::time::now()));
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; UPDATE recordings SET title = 'held' WHERE id = 'r'", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  auto db2 = db;
  auto toggled = t.rt->spawn([db2]() -> runtime::Awaitable<void> { co_await db2->toggle_favorite("r"); });
  EXPECT_FALSE(toggled.join_blocking_for(300ms));
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  ASSERT_TRUE(toggled.join_blocking_for(20s));
  auto r = get("r");
  EXPECT_TRUE(r->is_favorite);
  EXPECT_EQ(r->title, "held");
  run([this]() -> runtime::Awaitable<void> { co_await db->toggle_favorite("r"); });
  EXPECT_FALSE(get("r")->is_favorite);
}

TEST_F(DbTest, AppendTranscriptLineTouchesOnlyTheTranscript) {
  create(make_recording("r", core::time::now(), "Title"));
  auto stale = *get("r");
  run([this]() -> runtime::Awaitable<void> {
    co_await db->append_transcript_line("r", "[Mic] hello");
    co_await db->append_transcript_line("r", "[System] world");
  });
  EXPECT_EQ(get("r")->transcript, "[Mic] hello\n[System] world");
  // The stop task's write keeps what others changed meanwhile.
  db::Database::Finish f{core::time::now(), core::time::now(), 5, false, std::string("/x/mixed_audio.wav")};
  run([this, f]() -> runtime::Awaitable<void> { co_await db->finish_recording("r", f); });
  auto r = get("r");
  EXPECT_EQ(r->transcript, "[Mic] hello\n[System] world");
  EXPECT_EQ(r->duration, 5);
  EXPECT_EQ(r->audio_path, "/x/mixed_audio.wav");
  EXPECT_EQ(r->title, stale.title);
}

TEST(RecordingJson, PageFormAndReading) {
  auto r = make_recording("id1", at("2025-01-02T03:04:05.250+00:00"), "T");
  r.duration = 7;
  auto j = r.to_json();
  std::vector<std::string> keys;
  for (auto& [k, _] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "created_at", "visited_at", "title", "duration", "transcript",
                                            "audio_path", "notes", "participants", "tags", "is_favorite",
                                            "record_start", "record_end", "event_id", "event_title",
                                            "event_start_time", "event_end_time", "event_attendees", "meeting_url"}));
  EXPECT_EQ(j["created_at"], "2025-01-02T03:04:05.250Z");
  EXPECT_EQ(j["participants"], core::ojson::array());
  EXPECT_TRUE(j["record_start"].is_null());

  core::json plain = core::json::parse(j.dump());
  auto back = db::Recording::from_json(plain);
  EXPECT_EQ(back.created_at, r.created_at);
  EXPECT_EQ(back.duration, 7);

  plain.erase("duration");
  EXPECT_FALSE(db::Recording::from_json(plain).duration);
  plain.erase("participants");
  try {
    db::Recording::from_json(plain);
    ADD_FAILURE();
  } catch (const core::Error& e) {
    EXPECT_STREQ(e.what(), "missing field `participants`");
  }

  core::json arr = core::json::array();
  for (auto& [_, v] : j.items()) arr.push_back(core::json::parse(v.dump()));
  EXPECT_EQ(db::Recording::from_json(arr).id, "id1");
  arr.erase(arr.size() - 1);
  try {
    db::Recording::from_json(arr);
    ADD_FAILURE();
  } catch (const core::Error& e) {
    EXPECT_NE(std::string(e.what()).find("struct Recording with 19 elements"), std::string::npos);
  }
  try {
    db::Recording::from_json(core::json("text"));
    ADD_FAILURE();
  } catch (const core::Error& e) {
    EXPECT_NE(std::string(e.what()).find("expected struct Recording"), std::string::npos);
  }
  core::json bad_time = core::json::parse(j.dump());
  bad_time["created_at"] = "yesterday";
  EXPECT_THROW(db::Recording::from_json(bad_time), core::Error);
}

TEST(RecordingJson, TextFormIsTheBytesOfTheJsonWriter) {
  std::vector<db::Recording> records;
  const std::string texts[] = {"", "plain", "quote \" backslash \\ slash /", "controls \b\f\n\r\t\x01\x1f\x7f end",
                               std::string("nul \0 inside", 13), "UTF-8: été Σ 😀", "bad \xff\xfe bytes \xc3",
                               "\xe2\x82"};
  // Texts longer than the writer's buffer: escapes, non-ASCII runs and plain blocks of every
  // length across its edges, a non-ASCII run longer than the buffer, and bad bytes after them.
  std::vector<std::string> long_texts;
  {
    std::string mixed;
    for (int i = 0; mixed.size() < 40000; ++i)
      mixed += std::string(std::size_t(i % 131), 'a') + (i % 3 ? "\n" : "\"q\\\t\x01") + (i % 5 ? "" : "é😀");
    long_texts = {mixed, mixed + "\xff", [] {
                    std::string s;
                    for (int i = 0; i < 10000; ++i) s += "é";
                    return s;
                  }()};
    long_texts.push_back(long_texts.back() + "\xc3");
  }
  int n = 0;
  std::vector<std::string> all(std::begin(texts), std::end(texts));
  all.insert(all.end(), long_texts.begin(), long_texts.end());
  for (const auto& text : all) {
    auto r = make_recording(text, at("2025-01-02T03:04:05.250Z") + std::chrono::nanoseconds(n * 1001), text);
    r.notes = text;
    r.transcript = text;
    r.event_attendees = text;
    r.participants = {text, "x"};
    r.duration = n - 3;
    r.event_start_time = std::int64_t(1) << (n % 8 * 8);
    r.is_favorite = n % 2;
    if (n % 3 == 0) r.record_start = at("2025-01-02T03:04:05Z");
    ++n;
    records.push_back(r);
  }
  // Each byte that needs a look at every place of a block of sixteen or 64 and across blocks'
  // edges, and in the text's last bytes.
  for (std::string odd : {"\"", "\\", "\n", "\x01", "\x7f", "é", "😀", "\xff"})
    for (std::size_t pos = 0; pos < 140; ++pos) {
      auto text = std::string(pos, 'a') + odd + std::string(200 - pos, 'b') + odd;
      auto r = make_recording(text, at("2025-01-02T03:04:05Z"), text);
      r.transcript = text;
      records.push_back(r);
    }
  records.push_back(make_recording("bare", at("1999-12-31T23:59:59.999999999Z")));
  core::ojson values = core::ojson::array();
  for (const auto& r : records) values.push_back(r.to_json());
  EXPECT_EQ(db::json_array_text(records), values.dump(-1, ' ', false, core::ojson::error_handler_t::replace));
  EXPECT_EQ(db::json_array_text({}), "[]");
}

// The listings' text forms are written row by row into one reused record: each must be the bytes
// of the records' own form, whatever the previous row held.
TEST_F(DbTest, ListingTextsAreTheBytesOfTheirRecords) {
  std::string sql;
  for (int i = 0; i < 40; ++i) {
    auto n = std::to_string(i);
    auto day = std::to_string(10 + i % 18);
    // Long and short transcripts, NULLs, odd bytes and mistyped event columns take turns.
    std::string transcript = i % 4 == 1 ? "NULL" : "'" + std::string(std::size_t(i % 5) * 30000, 'a' + char(i % 26)) + "\"line\n\t" + n + "'";
    if (i % 7 == 3) transcript = "CAST(X'62616420fffe20c3' AS TEXT)";
    sql += "INSERT INTO recordings (id, created_at, visited_at, title, duration, transcript, audio_path, notes, "
           "is_favorite, record_start, record_end, event_id, event_title, event_start_time, event_end_time, "
           "event_attendees, meeting_url) VALUES ('r" + n + "', '2025-01-" + day + "T10:00:0" + std::to_string(i % 10) +
           (i % 3 ? ".5Z'" : "+02:00'") + ", '2025-02-01 08:00:00Z', 'Title \\ " + n + "', " +
           (i % 2 ? "NULL" : n) + ", " + transcript + ", " + (i % 3 ? "'/a/" + n + ".wav'" : "NULL") + ", 'é " + n +
           "', " + std::to_string(i % 2) + ", " + (i % 5 == 0 ? "'2025-01-01T00:00:00Z'" : "NULL") + ", " +
           (i % 6 == 0 ? "'never'" : "NULL") + ", " + (i % 2 ? "'ev" + n + "'" : "NULL") + ", " +
           (i % 4 == 2 ? "'text'" : "NULL") + ", " + (i % 2 ? "1700000000000" : "NULL") + ", " +
           (i % 3 == 1 ? "42" : "NULL") + ", " + (i % 2 ? "'[\"a@b\"]'" : "NULL") + ", NULL);";
  }
  // A row that does not convert is left out of both forms.
  sql += "INSERT INTO recordings (id, created_at, visited_at, title, is_favorite) "
         "VALUES ('badfav', '2025-01-20T00:00:00Z', '2025-01-20T00:00:00Z', 't', 'yes');";
  // So is one whose transcript or notes are of another type (the text form writes them from the row).
  sql += "INSERT INTO recordings (id, created_at, visited_at, title, transcript, is_favorite) "
         "VALUES ('badtranscript', '2025-01-21T00:00:00Z', '2025-01-21T00:00:00Z', 'line', 42, 0);"
         "INSERT INTO recordings (id, created_at, visited_at, title, notes, is_favorite) "
         "VALUES ('badnotes', '2025-01-22T00:00:00Z', '2025-01-22T00:00:00Z', 'line', X'00ff', 1);";
  raw_exec(file, sql);

  using Records = std::vector<db::Recording>;
  std::int64_t limit = -1;
  auto both = [&](auto records, auto text) {
    auto r = run(records);
    EXPECT_EQ(r.empty(), limit == 0);
    EXPECT_EQ(run(text), db::json_array_text(r)) << limit;
  };
  for (std::int64_t l : {-1, 0, 1, 7, 100}) {
    limit = l;
    both([&]() -> runtime::Awaitable<Records> { co_return co_await db->list_recordings(limit, 3); },
         [&]() -> runtime::Awaitable<std::string> { co_return co_await db->list_recordings_text(limit, 3); });
    both([&]() -> runtime::Awaitable<Records> { co_return co_await db->get_recent_recordings(limit); },
         [&]() -> runtime::Awaitable<std::string> { co_return co_await db->get_recent_recordings_text(limit); });
    both([&]() -> runtime::Awaitable<Records> { co_return co_await db->search_recordings("line", limit); },
         [&]() -> runtime::Awaitable<std::string> { co_return co_await db->search_recordings_text("line", limit); });
    both([&]() -> runtime::Awaitable<Records> { co_return co_await db->search_recordings("_", limit); },
         [&]() -> runtime::Awaitable<std::string> { co_return co_await db->search_recordings_text("_", limit); });
    both(
        [&]() -> runtime::Awaitable<Records> {
          co_return co_await db->list_recordings_by_date_range("2025-01-12T00:00:00Z", "2025-01-30T00:00:00+01:00", limit);
        },
        [&]() -> runtime::Awaitable<std::string> {
          co_return co_await db->list_recordings_by_date_range_text("2025-01-12T00:00:00Z", "2025-01-30T00:00:00+01:00",
                                                                    limit);
        });
  }
  limit = -1;
  both([&]() -> runtime::Awaitable<Records> { co_return co_await db->get_favorite_recordings(); },
       [&]() -> runtime::Awaitable<std::string> { co_return co_await db->get_favorite_recordings_text(); });
}

// A listing builds its rows on the database's threads, and with the program's allocator settings
// what it freed stayed resident at the top of each such thread's heap: once the database has been
// idle a while, its threads give that back, and not while statements keep coming.
TEST(DbIdle, TheDatabasesThreadsGiveBackWhatAListingLeftOnceIdle) {
  ostrel::tune_allocator();
  testsupport::TestApp t;
  db::Database::Limits limits;
  // Long beside the statements' spacing below, so that a busy machine's late wake-ups still keep
  // them within it.
  limits.idle_give_back = 1s;
  // One connection: each keeps the pages its statements read in its cache (up to 2 MiB), memory in
  // use rather than freed. With more (a checkpoint takes one of its own while a statement holds
  // another), the second listing may get a connection the first did not fill, and its cache then
  // grew by as much as it holds, which no give-back returns.
  limits.max_connections = 1;
  auto db = t.rt->block_on(db::Database::open(t.dir.path() / "db" / "recordings.db", limits));
  for (int i = 0; i < 40; ++i) {
    auto r = make_recording("rec" + std::to_string(i), at("2025-03-04T05:06:07Z"));
    r.transcript = std::string(100'000, static_cast<char>('a' + i % 26));
    t.rt->block_on([&]() -> runtime::Awaitable<void> { co_await db->create_recording(r); });
  }
  using Records = std::vector<db::Recording>;
  auto list = [&] { return t.rt->block_on([&]() -> runtime::Awaitable<Records> { co_return co_await db->list_recordings(-1, 0); }).size(); };
  const auto anon = [] { return testsupport::proc_status_kib("RssAnon"); };
  // The give-back comes once the idle period has passed and the pool's threads have had their
  // turn, which on a busy machine may be a while after: this waits until `done` holds for the
  // reading (30 s at most), then until the memory has stopped falling, and answers the last reading.
  const auto settle = [&](auto done) {
    std::this_thread::sleep_for(limits.idle_give_back + runtime::kPoolUpkeepWait);
    long now = anon();
    for (const auto end = std::chrono::steady_clock::now() + 30s; !done(now) && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(50ms);
      now = anon();
    }
    for (long last = now + 1; now < last;) {
      last = now;
      std::this_thread::sleep_for(300ms);
      now = anon();
    }
    return now;
  };
  // The threads, their heaps and the connections' caches are made by a first listing; what it
  // freed goes back once idle.
  ASSERT_EQ(list(), 40u);
  const long first = anon();
  const long before = settle([&](long now) { return now < first - (2 << 10); });
  ASSERT_EQ(list(), 40u);
  // Statements closer together than the idle period keep it.
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(t.rt->block_on([&]() -> runtime::Awaitable<std::optional<db::Recording>> { co_return co_await db->get_recording("rec0"); })->id, "rec0");
  }
  const long kept = anon() - before;
  const long left = settle([&](long now) { return now - before < kept / 8; }) - before;
  EXPECT_GT(kept, 2 << 10) << "the listing left no free top to give back, or it went back while statements came";
  EXPECT_LT(left, kept / 8) << "kept " << kept << " KiB after the listing, " << left << " KiB once idle";
}

TEST(ParseBound, ConvertsOffsetsAndNamesTheFault) {
  EXPECT_EQ(db::stored_time(db::parse_bound("2025-01-01T00:00:00+02:00")), "2024-12-31T22:00:00+00:00");
  EXPECT_EQ(db::stored_time(db::parse_bound("2025-01-01T00:00:00.5Z")), "2025-01-01T00:00:00.500+00:00");
  struct Case {
    const char* in;
    const char* message;
  } cases[] = {
      {"2025-01-01", "premature end of input"},
      {"2025-01-01T00:00:00", "premature end of input"},
      {"2025/01/01T00:00:00Z", "input contains invalid characters"},
      {"2025-13-01T00:00:00Z", "input is out of range"},
      {"2025-01-01T00:00:00Zx", "trailing input"},
  };
  for (const auto& c : cases) {
    try {
      db::parse_bound(c.in);
      ADD_FAILURE() << c.in;
    } catch (const core::Error& e) {
      EXPECT_STREQ(e.what(), c.message) << c.in;
    }
  }
}

}  // namespace
