// The finished row of a recording, decided from the audio its files hold: one table of endings,
// and the two files as a stop, a killed program or a deleted folder leaves them on disk.
#include "recorder/finished_row.h"
#include "audio/wav/wav_writer.h"
#include "support/test_app.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace std::chrono;
namespace fs = std::filesystem;
using recorder::KeptAudio;

namespace {

core::time::Nanos at(const char* t) { return *core::time::parse_rfc3339(t); }

TEST(FinishedRow, TableOfEndings) {
  const auto start = at("2026-01-01T10:00:00Z");
  const auto now = at("2026-01-01T12:00:00Z");
  const fs::path audio = "/data/recordings/r/mixed_audio.wav";
  const KeptAudio minute{true, 60ull * 48000 + 24000};  // 60.5 s
  const KeptAudio nothing{true, 0};
  const KeptAudio gone{false, 0};
  struct Case {
    const char* what;
    recorder::Ending ending;
    std::optional<KeptAudio> kept;
    bool keep;
    core::time::Nanos end;
    std::optional<std::int64_t> duration;
    std::optional<std::string> path;
    bool keep_path;
  };
  const auto stopped = start + seconds(95);
  const std::vector<Case> cases = {
      // A stop 95 s after its start that kept 60.5 s (paused, or the program could not run): the
      // length is the audio's, the end the stop's.
      {"stop", {start, stopped, seconds(95), now}, minute, true, stopped, 60, audio.string(), false},
      {"stop, files not kept", {start, stopped, seconds(95), now}, minute, false, stopped, 60, std::nullopt, false},
      // The system clock moved an hour during a 95 s recording: it ends 95 s after its start.
      {"clock moved", {start, stopped + hours(1), seconds(95), now}, minute, true, stopped, 60, audio.string(), false},
      {"clock moved 2 s or less",
       {start, stopped + seconds(2), seconds(95), now},
       minute,
       true,
       stopped + seconds(2),
       60,
       audio.string(),
       false},
      // Empty files (stopped or killed before the first write) and files that are gone keep nothing.
      {"stop, empty files", {start, stopped, seconds(95), now}, nothing, true, stopped, 0, std::nullopt, false},
      {"stop, files gone", {start, stopped, seconds(95), now}, gone, true, stopped, 0, std::nullopt, false},
      // The files could not be looked at: the stored length and path stay.
      {"stop, folder unknown",
       {start, stopped, seconds(95), now},
       std::nullopt,
       true,
       stopped,
       std::nullopt,
       std::nullopt,
       true},
      // Recovered or relisted: it ended with its last audio.
      {"recovered",
       {start, std::nullopt, std::nullopt, now},
       minute,
       true,
       start + milliseconds(60500),
       60,
       audio.string(),
       false},
      {"recovered, nothing kept",
       {start, std::nullopt, std::nullopt, now},
       nothing,
       true,
       start,
       0,
       std::nullopt,
       false},
      {"recovered, files not kept",
       {start, std::nullopt, std::nullopt, now},
       minute,
       false,
       start + milliseconds(60500),
       60,
       std::nullopt,
       false},
      {"no start", {std::nullopt, std::nullopt, std::nullopt, now}, minute, true, now, 60, audio.string(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto f = recorder::finished_row(c.ending, c.kept, audio, c.keep);
    EXPECT_EQ(f.record_end, c.end);
    EXPECT_EQ(f.visited_at, now);
    EXPECT_EQ(f.duration, c.duration);
    EXPECT_EQ(f.audio_path, c.path);
    EXPECT_EQ(f.keep_path, c.keep_path);
  }
}

struct Files : ::testing::Test {
  testsupport::TempDir dir;
  fs::path f32() const { return dir.path() / "mixed_audio_f32.wav"; }
  fs::path i16() const { return dir.path() / "mixed_audio.wav"; }
  // Writes `samples` through the program's own writer, then `extra` more that reach the file
  // without its header being rewritten (a program killed between two flushes).
  static void write(const fs::path& p, bool flt, std::size_t samples, std::size_t extra = 0) {
    {
      audio::wav::WavWriter w(p, {1, 48000, std::uint16_t(flt ? 32 : 16), flt});
      for (std::size_t i = 0; i < samples; ++i) flt ? w.write_f32(0.25f) : w.write_i16(8000);
      w.close();
    }
    std::ofstream(p, std::ios::app | std::ios::binary) << std::string(extra * (flt ? 4 : 2), '\1');
  }
  static std::uint64_t size(const fs::path& p) { return fs::file_size(p); }
};

TEST_F(Files, MeasuringChangesNothingAndCountsWhatTheFilesHold) {
  EXPECT_FALSE(recorder::kept_audio(dir.path()).files);
  EXPECT_EQ(recorder::samples_on_disk(i16()), std::nullopt);
  // Killed before the first write: two files without even a header.
  std::ofstream(f32()).close();
  std::ofstream(i16()).close();
  auto k = recorder::kept_audio(dir.path());
  EXPECT_TRUE(k.files);
  EXPECT_TRUE(k.empty());
  EXPECT_FALSE(recorder::holds_audio(i16()));
  // A header and nothing after it holds no audio either.
  write(i16(), false, 0);
  EXPECT_FALSE(recorder::holds_audio(i16()));
  // The float file ran ahead: what both hold, in whole blocks, and the headers untouched.
  write(f32(), true, 960 * 10, 960 * 5);
  write(i16(), false, 960 * 12 + 17);
  const auto before = size(f32());
  k = recorder::kept_audio(dir.path());
  EXPECT_EQ(k.samples, 960u * 12);
  EXPECT_EQ(size(f32()), before);
  EXPECT_EQ(recorder::samples_on_disk(f32()), 960u * 15);
  EXPECT_TRUE(recorder::holds_audio(i16()));
}

TEST_F(Files, MendingCutsBothFilesToTheBlocksTheyShare) {
  // Killed between two flushes: the float file holds more than its header says, the 16-bit file
  // less than the float one.
  write(f32(), true, 960 * 20, 960 * 3 + 100);
  write(i16(), false, 960 * 21 + 7);
  auto k = recorder::mend_audio(dir.path());
  EXPECT_EQ(k.samples, 960u * 21);
  EXPECT_EQ(size(f32()), 68 + 960u * 21 * 4);
  EXPECT_EQ(size(i16()), 44 + 960u * 21 * 2);
  // Each header describes exactly what its file holds now.
  EXPECT_FALSE(audio::wav::repair_wav_header(f32()).changed());
  EXPECT_FALSE(audio::wav::repair_wav_header(i16()).changed());

  // One file without a header (killed before its first write) keeps the other from counting:
  // both are cut to nothing, so the two never disagree.
  std::ofstream(i16(), std::ios::trunc).close();
  k = recorder::mend_audio(dir.path());
  EXPECT_TRUE(k.files);
  EXPECT_TRUE(k.empty());
  EXPECT_EQ(size(f32()), 68u);

  // A file that is not this program's is left out, as a missing one is.
  write(f32(), true, 960 * 4);
  std::ofstream(i16(), std::ios::trunc) << std::string(200, 'x');
  k = recorder::mend_audio(dir.path());
  EXPECT_EQ(k.samples, 960u * 4);
  EXPECT_EQ(size(i16()), 200u);
  // So is one whose header lost its data tag: measuring and mending read the header alike.
  write(i16(), false, 960 * 9);
  {
    std::fstream f(i16(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(36);
    f.write("DATA", 4);
  }
  EXPECT_EQ(recorder::samples_on_disk(i16()), 0u);
  EXPECT_EQ(recorder::kept_audio(dir.path()).samples, 960u * 4);
  EXPECT_EQ(recorder::mend_audio(dir.path()).samples, 960u * 4);
}

// The save task's cut after a full disk is the same mending: a file the disk stopped short of its
// header holds nothing, and the other is cut to match instead of the cut failing.
TEST_F(Files, TheSaveTasksCutMendsAsRecoveryDoes) {
  write(f32(), true, 960 * 6);
  std::ofstream(i16(), std::ios::trunc) << std::string(30, '\0');
  audio::wav::KeptAudio k;
  ASSERT_NO_THROW(k = audio::wav::cut_to_common_blocks(f32(), i16()));
  EXPECT_TRUE(k.files);
  EXPECT_TRUE(k.empty());
  EXPECT_EQ(size(f32()), 68u);
  EXPECT_FALSE(audio::wav::repair_wav_header(f32()).changed());
}

}  // namespace
