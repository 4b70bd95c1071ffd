// Folders listed again read as the library listed them: the title from the notes file's heading,
// the notes without it, and the transcript from either form of the transcript files.
#include "db/database.h"
#include "recorder/recovery.h"
#include "support/test_app.h"

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;

namespace {

TEST(Relist, FoldersReadAsTheyWereListed) {
  struct Case {
    const char* what;
    std::optional<std::string> notes_md, srt, txt;
    std::string title, notes;
    std::optional<std::string> transcript;
  };
  const std::string usual = "Recording ";  // the title of its start
  const std::vector<Case> cases = {
      {"the page's heading and lines", "# Design review\n\n- ship it", "[Mic] hello\n[System] hi", {},
       "Design review", "- ship it", "[Mic] hello\n[System] hi"},
      {"heading of empty notes, written with CRLF", "# Planning\r\n\r\n", {}, {}, "Planning", "", {}},
      {"a heading alone, no line break", "# Standup", {}, {}, "Standup", "", {}},
      {"the user's own heading (no blank line after it)", "# Ideas\nfirst one", {}, {}, usual, "# Ideas\nfirst one", {}},
      {"no notes file", {}, {}, {}, usual, "", {}},
      {"the storage's subtitle cues",
       {},
       "1\n00:00:00,000 --> 00:00:01,200\n[MIC] good morning\n\n2\n00:00:01,200 --> 00:00:02,000\n[SPEAKER] morning\n\n"
       "3\n00:00:02,000 --> 00:00:03,000\nboth at once\n\n",
       {},
       usual,
       "",
       "[Mic] good morning\n[System] morning\n[Mixed] both at once"},
      {"only the plain-text export", {}, {}, "[MIC] from the export\n\n[SPEAKER] and back\n\n", usual, "",
       "[Mic] from the export\n[System] and back"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what);
    testsupport::TestApp t;
    const std::string id = "recording_2025030" + std::to_string(1 + i % 9) + "_140500";
    const auto dir = t.app_data() / "recordings" / id;
    fs::create_directories(dir);
    if (c.notes_md) std::ofstream(dir / "notes.md", std::ios::binary) << *c.notes_md;
    if (c.srt) std::ofstream(dir / "transcript.srt", std::ios::binary) << *c.srt;
    if (c.txt) std::ofstream(dir / "transcript.txt", std::ios::binary) << *c.txt;
    auto db = t.rt->block_on(db::Database::open(t.dir.path() / "db" / "recordings.db"));
    auto listed = t.rt->block_on(recorder::relist_recording_folders(t.app, db, true));
    ASSERT_EQ(listed, std::vector<std::string>{id});
    auto row = t.rt->block_on(db->get_recording(id));
    ASSERT_TRUE(row);
    if (c.title == usual)
      EXPECT_EQ(row->title.rfind(usual, 0), 0u) << row->title;
    else
      EXPECT_EQ(row->title, c.title);
    EXPECT_EQ(row->notes, c.notes);
    EXPECT_EQ(row->transcript, c.transcript);
    // A folder with its row is left alone at the next start.
    EXPECT_TRUE(t.rt->block_on(recorder::relist_recording_folders(t.app, db, true)).empty());
  }
}

}  // namespace
