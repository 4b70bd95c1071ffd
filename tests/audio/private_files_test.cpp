// What another account on the machine sees of a recording: under the usual umask 022, every folder
// and file the program leaves (app data, recording folder, WAV files, notes, transcript, chat
// history, settings, the database and its journal files) is the user's alone.
#include "audio/platform/virtual_host.h"
#include "recording_fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sstream>
#include <thread>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace audio::platform;
using testsupport::RecordingApp;

namespace {

// The mask belongs to the whole process and umask() returns the previous one, so the destructor
// can put it back even when a failed ASSERT leaves the test early.
struct Umask {
  explicit Umask(mode_t m) : old(::umask(m)) {}
  ~Umask() { ::umask(old); }
  mode_t old;
};

TEST(PrivateFiles, ARecordingLeavesNothingOtherAccountsCanRead) {
  // Declared first and so destroyed last: the app also shuts down under this mask. With 022, a
  // file created with 0666 ends up 0644 and is caught below.
  Umask usual(022);
  auto host = VirtualHost::create(true);
  host->add_device({.uid = "mic", .name = "Desk Mic", .config = {48000, 1, SampleFormat::F32},
                    .source = sine_source(440, 48000, 0.1f)});
  host->set_default_input("mic");
  RecordingApp a(host);
  auto r = a.call("start_recording", {{"micMuted", false}, {"speakerMuted", false}});
  ASSERT_TRUE(r.ok) << r.error;
  const std::string id = r.value;
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  ASSERT_TRUE(a.call("save_recording_notes_file", {{"recordingId", id}, {"content", "salary figures"}}).ok);
  ASSERT_TRUE(a.call("save_recording_transcript_file", {{"recordingId", id}, {"transcript", "[Mic] hello"}}).ok);
  ASSERT_TRUE(a.call("append_chat_message", {{"recordingId", id}, {"role", "user"}, {"content", "summary?"}}).ok);
  ASSERT_TRUE(a.call("set_llm_enabled", {{"enabled", false}}).ok);  // writes the settings store
  ASSERT_TRUE(a.call("stop_recording").ok);
  ASSERT_TRUE(a.finished_row(id));
  ASSERT_TRUE(std::filesystem::exists(a.folder(id) / "mixed_audio.wav"));

  std::vector<std::string> seen, open_to_others;
  // The app is still alive during this walk; SQLite normally deletes the -wal file when the last
  // connection closes.
  for (const auto& root : {a.t.app_data(), a.t.dir.path() / "db"}) {
    auto check = [&](const std::filesystem::path& p) {
      // lstat judges a symbolic link itself, not its target.
      struct stat st {};
      ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
      const mode_t want = S_ISDIR(st.st_mode) ? 0700 : 0600;
      seen.push_back(p.lexically_relative(a.t.dir.path()).string());
      // The mask drops the file type but keeps setuid, setgid and sticky: 0100644 becomes 0644,
      // which differs from 0600 and is listed. Stricter modes such as 0400 are listed too.
      if ((st.st_mode & 07777) != want)
        open_to_others.push_back(seen.back() + " " + (std::ostringstream() << std::oct << (st.st_mode & 07777)).str());
    };
    // The iterator yields only what lies below the root, so the root needs its own check.
    check(root);
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) check(e.path());
  }
  // Without these names, a walk that found too little would pass. The suffix "recordings.db" does
  // not match "recordings.db-wal", so each needs its own file.
  for (const char* name : {"recordings.db", "recordings.db-wal", "settings.json", "mixed_audio.wav", "mixed_audio_f32.wav",
                           "notes.md", "transcript.srt"})
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](const std::string& s) { return s.ends_with(name); }))
        << name << " was not left";
  EXPECT_TRUE(open_to_others.empty()) << testing::PrintToString(open_to_others);
}

}  // namespace
