#include "core/paths.h"
#include "db/db_fixture.h"
#include "db/recording_files.h"
#include "recorder/retention.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace dbtest;
namespace fs = std::filesystem;

namespace {

struct RetentionTest : DbTest {
  // The shared settings store, as the setters leave it.
  void settings(const std::string& text) {
    auto store = t.app->stores().open();
    auto values = core::json::parse(text);
    for (auto& [k, v] : values.items()) store->set(k, v);
  }
  // A recording with a folder as a stopped recording leaves it: its audio, notes, transcript files.
  void add(const std::string& id, core::time::Nanos created, bool favorite = false) {
    auto r = make_recording(id, created);
    r.is_favorite = favorite;
    auto dir = db::recording_files::recording_folder(t.app_data(), id);
    r.audio_path = (dir / "mixed_audio.wav").string();
    r.transcript = "[Mic] words of " + id;
    r.notes = "notes of " + id;
    create(r);
    fs::create_directories(dir);
    for (const char* f : kAudio) std::ofstream(dir / f) << "audio";
    for (const char* f : kKept) std::ofstream(dir / f) << "kept";
  }
  static constexpr const char* kAudio[] = {"mixed_audio.wav", "mixed_audio_f32.wav", "mixed_audio.m4a"};
  static constexpr const char* kKept[] = {"notes.md", "transcript.srt", "transcript.txt", "transcript.json"};
  void pass(recorder::AutoDelete ad) {
    run([ad]() mutable -> runtime::Awaitable<void> { co_await ad.run_once(); });
  }
  bool kept(const std::string& id) { return get(id).has_value(); }
  bool folder(const std::string& id) { return fs::exists(db::recording_files::recording_folder(t.app_data(), id)); }
  // Everything of the recording is there, its audio included.
  bool whole(const std::string& id) {
    auto r = get(id);
    if (!r || !r->audio_path) return false;
    for (const char* f : kAudio)
      if (!fs::exists(db::recording_files::recording_folder(t.app_data(), id) / f)) return false;
    return kept_all_but_audio(id);
  }
  // The row with its transcript and notes, and every file but the audio.
  bool kept_all_but_audio(const std::string& id) {
    auto r = get(id);
    if (!r || r->transcript != "[Mic] words of " + id || r->notes != "notes of " + id) return false;
    for (const char* f : kKept)
      if (!fs::exists(db::recording_files::recording_folder(t.app_data(), id) / f)) return false;
    return true;
  }
  // Retention has taken the audio: files gone, audio path cleared, the rest kept.
  bool audio_removed(const std::string& id) {
    for (const char* f : kAudio)
      if (fs::exists(db::recording_files::recording_folder(t.app_data(), id) / f)) return false;
    auto r = get(id);
    return r && !r->audio_path && kept_all_but_audio(id);
  }
};

TEST_F(RetentionTest, RemovesOnlyTheAudioOfNonFavouritesOlderThanTheCutOffAndSparesTheRunningOne) {
  settings(R"({"auto_delete_enabled": true, "auto_delete_days": 2})");
  auto cut = core::time::now() - std::chrono::hours(48);
  add("older", cut - 1s);
  add("newer", cut + 1s);
  add("favourite", cut - 100h, true);
  add("running", cut - 100h);
  raw_exec(file, "INSERT INTO recordings (id, created_at, visited_at, title) VALUES ('unreadable', 'garbage', 'x', 't')");
  auto current = runtime::make_shared_cell<std::optional<std::string>>(std::string("running"));
  pass(recorder::AutoDelete(t.app, db, current));
  EXPECT_TRUE(audio_removed("older"));
  EXPECT_TRUE(whole("newer"));
  EXPECT_TRUE(whole("favourite"));
  EXPECT_TRUE(whole("running"));
  EXPECT_EQ(count("SELECT count(*) FROM recordings WHERE id = 'unreadable'"), 1);
  // The kept text is still found.
  auto found = run([this]() -> runtime::Awaitable<std::vector<db::Recording>> {
    co_return co_await db->search_recordings("words of older", 10);
  });
  ASSERT_EQ(found.size(), 1u);

  // Once the recording has stopped it is old like any other; a later pass changes nothing more.
  current->set(std::nullopt);
  pass(recorder::AutoDelete(t.app, db, current));
  EXPECT_TRUE(audio_removed("running"));
  pass(recorder::AutoDelete(t.app, db, current));
  EXPECT_TRUE(audio_removed("older") && audio_removed("running"));
}

TEST_F(RetentionTest, SettingsRules) {
  auto old = core::time::now() - std::chrono::hours(24 * 40);
  auto recent = core::time::now() - std::chrono::hours(24 * 10);
  add("old", old);
  add("recent", recent);

  settings(R"({"auto_delete_enabled": "true", "auto_delete_days": 1})");  // not a boolean: disabled
  pass(recorder::AutoDelete(t.app, db));
  EXPECT_TRUE(whole("old"));

  settings(R"({"auto_delete_enabled": true, "auto_delete_days": "5"})");  // days as text: 30
  pass(recorder::AutoDelete(t.app, db));
  EXPECT_TRUE(audio_removed("old"));
  EXPECT_TRUE(whole("recent"));
}

TEST_F(RetentionTest, WithoutAppDataFolderNothingIsRemoved) {
  add("gone", core::time::now() - 10s);
  // The store loads once; after that the app data folder can no longer be resolved.
  auto resolvable = std::make_shared<std::atomic<bool>>(true);
  auto broken = core::App::create({t.rt, t.shell, [resolvable, d = t.app_data()]() -> fs::path {
                                     if (!*resolvable) throw core::Error("no home");
                                     return d;
                                   }});
  auto store = broken->stores().open();
  store->set("auto_delete_enabled", true);
  store->set("auto_delete_days", 0);
  *resolvable = false;
  fs::current_path(t.dir.path());
  fs::create_directories(t.dir.path() / "recordings" / "gone");
  pass(recorder::AutoDelete(broken, db));
  EXPECT_TRUE(whole("gone"));
  EXPECT_TRUE(fs::exists(t.dir.path() / "recordings" / "gone"));  // nothing removed in the working folder
}

}  // namespace
