/*
 * Runs the task that finishes a stopped recording against a real database row and real files, then
 * checks what it left in both. A test creates the row, puts WAV files in the recording's folder
 * when it needs them, and joins the task through `finish`. It then reads back the row, the folder
 * and, in some cases, the notice. Removal of unkept audio happens after the joined task has ended,
 * so tests about files wait or poll past the removal delay.
 */
#include "db/recording_files.h"
#include "audio/wav/wav_writer.h"
#include "commands/library_fixture.h"
#include "core/paths.h"
#include "db/notices.h"
#include "recorder/stop_task.h"

#include <fstream>
#include <thread>

using namespace libtest;
namespace fs = std::filesystem;

namespace {

struct StopTask : LibraryTest {
  fs::path folder(const std::string& id) { return db::recording_files::recording_folder(t.app_data(), id); }
  void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  }
  // Both WAV files of a recording, as the save task leaves them, holding `seconds` of audio.
  void record(const std::string& id, double seconds) {
    fs::create_directories(folder(id));
    // One channel at 48000 Hz, so 3.5 seconds is 168000 samples in each file; 0 seconds leaves
    // both files without samples.
    const auto n = static_cast<std::size_t>(seconds * 48000);
    audio::wav::WavWriter f32(folder(id) / "mixed_audio_f32.wav", {1, 48000, 32, true});
    audio::wav::WavWriter i16(folder(id) / "mixed_audio.wav", {1, 48000, 16, false});
    for (std::size_t i = 0; i < n; ++i) {
      f32.write_f32(0.1f);
      i16.write_i16(3000);
    }
    // Closed before the task runs, because it takes the recording's length from these files.
    f32.close();
    i16.close();
  }
  // Returns once the row is updated, not once files are removed: with a removal delay the WAV
  // files are still there afterwards.
  void finish(const std::string& id, bool keep, recorder::FinishOptions o = {}) {
    EXPECT_TRUE(recorder::finish_stopped_recording(t.app, db, id, keep, o).join_blocking_for(10s));
  }
  std::optional<db::RecordingNotice> notice(const std::string& id) {
    return t.rt->block_on([&]() -> runtime::Awaitable<std::optional<db::RecordingNotice>> {
      co_return co_await db::get_recording_notice(*db, id);
    });
  }
};

// The length is the audio the files keep, never the time since the start: a recording that was
// paused, or whose program could not run for a while, kept less than that.
TEST_F(StopTask, KeepSetsTimesTheKeptAudiosLengthAndAbsoluteAudioPath) {
  auto r = recording("rec", "2025-01-01T00:00:00Z");
  // The start lies 90.6 seconds back but only 3.5 seconds of audio is written, so a duration taken
  // from the clock would show up as 90.
  r.record_start = core::time::now() - std::chrono::milliseconds(90600);
  r.audio_path = "stale";
  create(r);
  record("rec", 3.5);
  // Taken just before the task, so an end time at or after it must have been set by this run.
  auto before = core::time::now();
  // Kept audio is never removed: a removal would come once the short delay has passed.
  finish("rec", true, {.removal_delay = 20ms, .elapsed = 90600ms});
  auto after = get("rec");
  ASSERT_TRUE(after);
  // 3.5 seconds is cut to whole seconds, not rounded up to 4.
  EXPECT_EQ(after->duration, 3);
  ASSERT_TRUE(after->record_end);
  EXPECT_GE(*after->record_end, before);
  EXPECT_GE(after->visited_at, *after->record_end);
  fs::path audio(*after->audio_path);
  EXPECT_TRUE(audio.is_absolute());
  EXPECT_EQ(audio, folder("rec") / "mixed_audio.wav");
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(fs::exists(audio));
  EXPECT_TRUE(fs::exists(folder("rec") / "mixed_audio_f32.wav"));
  EXPECT_FALSE(notice("rec"));

  // A row deleted before the task ran: nothing is written.
  finish("deleted", true);
  EXPECT_FALSE(get("deleted"));
}

// The recording's folder was removed while it recorded, or its files hold nothing: the row says
// that no audio was kept, and so does the recording's notice.
TEST_F(StopTask, FilesGoneOrEmptyKeepNoAudio) {
  // "gone" never gets a folder, while "empty" gets both WAV files with no samples in them.
  for (const char* id : {"gone", "empty"}) {
    auto r = recording(id, "2025-01-01T00:00:00Z");
    r.record_start = core::time::now() - 5s;
    create(r);
  }
  record("empty", 0);
  finish("gone", true, {.elapsed = 5s});
  finish("empty", true, {.elapsed = 5s});
  for (const char* id : {"gone", "empty"}) {
    SCOPED_TRACE(id);
    auto after = get(id);
    ASSERT_TRUE(after && after->record_end);
    EXPECT_EQ(after->duration, 0);
    EXPECT_EQ(after->audio_path, std::nullopt);
    auto n = notice(id);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->kind, "no_audio");
    EXPECT_EQ(n->kept_seconds, 0);
    // This is the `elapsed` value passed in; time measured from `record_start` would already
    // exceed 5 seconds by more than the tolerance.
    EXPECT_NEAR(n->recorded_seconds.value_or(0), 5, 1e-9);
  }
}

TEST_F(StopTask, WithoutKeepTheWavFilesGoAfterTheDelay) {
  create(recording("rec", "2025-01-01T00:00:00Z"));
  // Only names ending in lower-case `.wav` go, `other.wav` included; `LOUD.WAV` and the text files
  // stay.
  for (const char* name : {"mixed_audio.wav", "mixed_audio_f32.wav", "other.wav", "LOUD.WAV", "notes.md",
                           "transcript.srt", "transcript.txt"})
    touch(folder("rec") / name);
  finish("rec", false, {.removal_delay = 300ms});
  EXPECT_FALSE(get("rec")->audio_path);  // cleared at once
  EXPECT_TRUE(fs::exists(folder("rec") / "mixed_audio.wav"));
  // Polls for up to 2 seconds (100 times 20 ms) and stops as soon as the file is gone.
  for (int i = 0; i < 100 && fs::exists(folder("rec") / "other.wav"); ++i) std::this_thread::sleep_for(20ms);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(folder("rec"))) left.push_back(e.path().filename());
  // Directory order is unspecified; sorted by bytes, upper case comes first.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"LOUD.WAV", "notes.md", "transcript.srt", "transcript.txt"}));
}

TEST_F(StopTask, WithoutAppDataFolderNothingIsRemovedAndThePathStays) {
  auto r = recording("rec", "2025-01-01T00:00:00Z");
  r.audio_path = "/kept/mixed_audio.wav";
  create(r);
  auto broken = core::App::create({t.rt, t.shell, []() -> fs::path { throw core::Error("no home"); }});
  fs::create_directories(t.dir.path() / "wd" / "recordings" / "rec");
  touch(t.dir.path() / "wd" / "recordings" / "rec" / "mixed_audio.wav");
  // A path built without the app data folder would be relative and hit this decoy `recordings/rec`
  // in the working folder.
  fs::current_path(t.dir.path() / "wd");
  EXPECT_TRUE(
      recorder::finish_stopped_recording(broken, db, "rec", false, {.removal_delay = 50ms}).join_blocking_for(10s));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(fs::exists(t.dir.path() / "wd" / "recordings" / "rec" / "mixed_audio.wav"));
  auto after = get("rec");
  EXPECT_TRUE(after->record_end);
  EXPECT_EQ(after->audio_path, "/kept/mixed_audio.wav");
}

// Sixty appends race ten runs of the task; writing back a whole row read earlier would drop lines
// added in between.
TEST_F(StopTask, ConcurrentTranscriptAppendsSurvive) {
  auto r = recording("rec", "2025-01-01T00:00:00Z");
  r.record_start = core::time::now();
  create(r);
  record("rec", 1);
  auto appender = t.rt->spawn([this]() -> runtime::Awaitable<void> {
    for (int i = 0; i < 60; ++i) {
      std::string id = "rec", line = "[Mic] line " + std::to_string(i);
      co_await db->append_transcript_line(std::move(id), std::move(line));
    }
  });
  for (int i = 0; i < 10; ++i) finish("rec", true);
  ASSERT_TRUE(appender.join_blocking_for(20s));
  auto after = get("rec");
  ASSERT_TRUE(after->transcript);
  // Sixty lines joined by newlines hold 59 of them, so one lost line lowers the count.
  EXPECT_EQ(std::count(after->transcript->begin(), after->transcript->end(), '\n'), 59);
  EXPECT_EQ(after->audio_path, (folder("rec") / "mixed_audio.wav").string());
}

}  // namespace
