#include "db/recording_files.h"
#include "audio/wav/wav_writer.h"
#include "commands/library_fixture.h"
#include "core/paths.h"
#include "state/app_state.h"
#include "support/commands.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

using namespace libtest;
namespace fs = std::filesystem;

namespace {

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A WAV file as the save task writes one, with `samples` of audio (none: the header alone).
void write_wav(const fs::path& p, std::size_t samples) {
  fs::create_directories(p.parent_path());
  const bool flt = p.filename() == "mixed_audio_f32.wav";
  audio::wav::WavWriter w(p, {1, 48000, std::uint16_t(flt ? 32 : 16), flt});
  for (std::size_t i = 0; i < samples; ++i) flt ? w.write_f32(0.1f) : w.write_i16(3000);
  w.close();
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Records every Stop it is handed.
class FakeMachine : public state::SessionMachine {
 public:
  explicit FakeMachine(std::shared_ptr<std::atomic<int>> stops) : stops_(std::move(stops)) {}
  runtime::Awaitable<void> handle(state::SessionEvent ev) override {
    if (std::holds_alternative<state::Stop>(ev)) ++*stops_;
    co_return;
  }
  state::SessionState state() const override { return state::SessionState::Idle; }

 private:
  std::shared_ptr<std::atomic<int>> stops_;
};

struct FileCommands : LibraryTest {
  std::shared_ptr<std::atomic<int>> stops = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<state::StateMutex> st;
  fs::path bin;
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";

  void SetUp() override {
    LibraryTest::SetUp();
    auto s = stops;
    st = std::make_shared<state::StateMutex>(state::AppState::create(
        t.app, [s](const core::AppHandle&) { return std::make_unique<FakeMachine>(s); }));
    t.app->manage(st);
    // Stand-ins for the desktop's programs: each appends its arguments to a log.
    bin = t.dir.path() / "bin";
    fs::create_directories(bin);
    for (const char* name : {"xdg-open", "dbus-send"}) {
      write(bin / name, std::string("#!/bin/sh\necho \"") + name + " $*\" >> \"" + (t.dir.path() / "opened.log").string() +
                            "\"\n" + (std::string(name) == "dbus-send" ? "exit 1\n" : "exit 0\n"));
      fs::permissions(bin / name, fs::perms::owner_all);
    }
    folder_program("files.desktop");
    setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  }
  void TearDown() override { setenv("PATH", old_path.c_str(), 1); }

  // The desktop's program for folders as xdg-mime names it; empty: none.
  void folder_program(const std::string& desktop_file) {
    write(bin / "xdg-mime", "#!/bin/sh\n[ \"$*\" = \"query default inode/directory\" ] && echo \"" + desktop_file +
                                "\"\nexit 0\n");
    fs::permissions(bin / "xdg-mime", fs::perms::owner_all);
  }

  fs::path folder(const std::string& id) { return db::recording_files::recording_folder(t.app_data(), id); }
  // The stand-ins' log once it exists, or once it holds `until`: a program started without waiting
  // for it (xdg-open) may write after the command has answered.
  std::string opened(const std::string& until = "") {
    const auto log = t.dir.path() / "opened.log";
    for (int i = 0; i < 500; ++i) {
      if (fs::exists(log) && (until.empty() || slurp(log).find(until) != std::string::npos)) break;
      std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(50ms);
    return slurp(log);
  }
};

TEST_F(FileCommands, EveryIdTakingCommandRefusesPathsThatAreNotOneName) {
  struct Cmd {
    const char* name;
    const char* key;
    json extra;
  } cmds[] = {
      {"save_recording_notes_file", "recordingId", {{"content", "x"}}},
      {"load_recording_notes_file", "recordingId", json::object()},
      {"save_recording_transcript_file", "recordingId", {{"transcript", "x"}}},
      {"load_recording_transcript_file", "recordingId", json::object()},
      {"get_recording_audio_path", "recordingId", json::object()},
      {"get_recording_audio_bytes", "recordingId", json::object()},
      {"audio_exist", "sessionId", json::object()},
      {"audio_open", "sessionId", json::object()},
      {"get_recording_path", "recordingId", json::object()},
      {"check_recording_ready", "recordingId", json::object()},
  };
  write(t.app_data() / "recordings" / "x" / "mixed_audio.wav", "RIFF");
  for (const auto& c : cmds)
    for (const char* bad : {"../x", "a/b", "", ".", "..", "/tmp/evil", "..\u002fx"}) {
      json args = c.extra;
      args[c.key] = bad;
      EXPECT_EQ(fails(c.name, args), "Invalid recording id") << c.name << " " << bad;
    }
  // Nothing was written anywhere but the fixture itself.
  EXPECT_FALSE(fs::exists(t.app_data() / "x"));
  EXPECT_FALSE(fs::exists(t.app_data() / "recordings" / "a"));
  EXPECT_FALSE(fs::exists(t.app_data() / "recordings" / "notes.md"));
  EXPECT_FALSE(fs::exists(t.app_data() / "notes.md"));
  EXPECT_FALSE(fs::exists("/tmp/evil"));
}

TEST_F(FileCommands, NotesAndTranscriptFiles) {
  EXPECT_EQ(ok("load_recording_notes_file", {{"recordingId", "r1"}}), "");
  EXPECT_FALSE(fs::exists(folder("r1")));  // loading creates nothing
  // Quotes, backslashes, control characters and letters beyond ASCII come back as they were.
  for (const char* text : {"# Notes\nline two\n", "\"Zo\xc3\xab\" \\ \t\x01\x1f\x7f \xe6\x97\xa5\xe6\x9c\xac\r\n", ""}) {
    ok("save_recording_notes_file", {{"recordingId", "r1"}, {"content", text}});
    EXPECT_EQ(ok("load_recording_notes_file", {{"recordingId", "r1"}}), text);
    EXPECT_EQ(slurp(folder("r1") / "notes.md"), text);
  }
  EXPECT_EQ(fs::file_size(folder("r1") / "notes.md"), 0u);
  // No temporary files are left beside the notes.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder("r1")), fs::directory_iterator()), 1);

  EXPECT_EQ(ok("load_recording_transcript_file", {{"recordingId", "r2"}}), "");
  write(folder("r2") / "transcript.txt", "plain text");
  EXPECT_EQ(ok("load_recording_transcript_file", {{"recordingId", "r2"}}), "plain text");
  ok("save_recording_transcript_file", {{"recordingId", "r2"}, {"transcript", ""}});
  EXPECT_EQ(ok("load_recording_transcript_file", {{"recordingId", "r2"}}), "");  // an empty .srt wins
  ok("save_recording_transcript_file", {{"recordingId", "r2"}, {"transcript", "[Mic] hi\n[System] yo"}});
  EXPECT_EQ(slurp(folder("r2") / "transcript.srt"), "[Mic] hi\n[System] yo");

  write(folder("r3") / "notes.md", "\xff\xfe bad");
  EXPECT_EQ(fails("load_recording_notes_file", {{"recordingId", "r3"}}).rfind("Failed to read notes file: ", 0), 0u);

  // A folder standing where the file should be is a read failure, not an empty text.
  fs::create_directories(folder("r4") / "notes.md");
  fs::create_directories(folder("r4") / "transcript.srt");
  EXPECT_EQ(fails("load_recording_notes_file", {{"recordingId", "r4"}}), "Failed to read notes file: Is a directory");
  EXPECT_EQ(fails("load_recording_transcript_file", {{"recordingId", "r4"}}),
            "Failed to read transcript file: Is a directory");

  // A folder that cannot be created: "recordings" is a file.
  testsupport::TestApp other;
  write(other.app_data() / "recordings", "not a folder");
  dispatch::Dispatcher d2{other.app};
  ostrel::register_commands(d2);
  EXPECT_EQ(testsupport::call_command(d2, "save_recording_notes_file", {{"recordingId", "r"}, {"content", "x"}}).error.rfind("Failed to create recording directory: ", 0), 0u);
}

// The page rewrites the whole live transcript after every result; a text that lacks lines the file
// holds (a page reloaded mid-recording, an older copy) keeps them, and the text's new lines join them.
TEST_F(FileCommands, TranscriptFileNeverLosesALineItHeld) {
  struct Case {
    const char* what;
    const char* held;
    const char* saved;
    const char* stored;
  } cases[] = {
      {"a text that keeps every line replaces the file exactly", "[Mic] a\n[Mic] b", "[Mic] a\n[Mic] b\n[System] c\n",
       "[Mic] a\n[Mic] b\n[System] c\n"},
      {"lines inserted among the held ones", "[Mic] a\n\n[Mic] c", "[Mic] a\n[Mic] b\n[Mic] c", "[Mic] a\n[Mic] b\n[Mic] c"},
      {"a reloaded page's first line goes after the held ones", "[Mic] a\n[Mic] b\n[System] c", "[Mic] d",
       "[Mic] a\n[Mic] b\n[System] c\n[Mic] d"},
      {"an older copy adds nothing and drops nothing", "[Mic] a\n[Mic] b\n[Mic] c", "[Mic] a\n[Mic] b", "[Mic] a\n[Mic] b\n[Mic] c"},
      {"an empty text leaves the file as it was", "[Mic] a\n[Mic] b", "", "[Mic] a\n[Mic] b"},
      {"a line only the file has stays where it stood", "[Mic] a\n[Mic] x\n[Mic] c", "[Mic] a\n[Mic] b\n[Mic] c\n[Mic] d",
       "[Mic] a\n[Mic] x\n[Mic] b\n[Mic] c\n[Mic] d"},
      {"a held line is kept beside a longer one that begins with it", "[Mic] a\n[Mic] b", "[Mic] a\n[Mic] bc",
       "[Mic] a\n[Mic] b\n[Mic] bc"},
      {"repeated lines count one by one", "[Mic] hello\n[Mic] hello\n[Mic] hello", "[Mic] hello\n[Mic] hello",
       "[Mic] hello\n[Mic] hello\n[Mic] hello"},
      {"the storage's subtitle form is replaced whole", "1\n00:00:00,000 --> 00:00:01,000\n[MIC] hi\n\n", "[Mic] hi",
       "[Mic] hi"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "merge" + std::to_string(n++);
    write(folder(id) / "transcript.srt", c.held);
    ok("save_recording_transcript_file", {{"recordingId", id}, {"transcript", c.saved}});
    EXPECT_EQ(slurp(folder(id) / "transcript.srt"), c.stored) << c.what;
  }
  // A page that lost its list goes on rewriting the lines it has: the file grows by each new line once.
  write(folder("reload") / "transcript.srt", "[Mic] a\n[Mic] b");
  for (const char* text : {"[Mic] c", "[Mic] c\n[Speaker] d", "[Mic] c\n[Speaker] d\n[Mic] e"})
    ok("save_recording_transcript_file", {{"recordingId", "reload"}, {"transcript", text}});
  EXPECT_EQ(ok("load_recording_transcript_file", {{"recordingId", "reload"}}), "[Mic] a\n[Mic] b\n[Mic] c\n[Speaker] d\n[Mic] e");
}

TEST_F(FileCommands, AudioDiscovery) {
  auto path_of = [&](const std::string& id) { return ok("get_recording_audio_path", {{"recordingId", id}}); };
  // The stored path is honoured inside the recording's folder.
  auto inside = recording("in", "2025-01-01T00:00:00Z");
  write(folder("in") / "custom.wav", "A");
  inside.audio_path = (folder("in") / "custom.wav").string();
  create(inside);
  EXPECT_EQ(path_of("in"), *inside.audio_path);

  // An existing file outside the folder is not: the folder probe decides and the row is repaired.
  auto outside = recording("out", "2025-01-01T00:00:00Z");
  write(t.dir.path() / "secret.wav", "S");
  outside.audio_path = (t.dir.path() / "secret.wav").string();
  create(outside);
  write_wav(folder("out") / "mixed_audio_f32.wav", 960);
  auto f32 = (folder("out") / "mixed_audio_f32.wav").string();
  EXPECT_EQ(path_of("out"), f32);
  EXPECT_EQ(get("out")->audio_path, f32);
  // A link inside the folder that leads outside does not count either.
  fs::create_symlink(t.dir.path() / "secret.wav", folder("out") / "link.wav");
  outside.audio_path = (folder("out") / "link.wav").string();
  create(outside);
  EXPECT_EQ(path_of("out"), f32);

  // A deleted stored file, and an empty stored text, fall back to the probe.
  auto gone = recording("gone", "2025-01-01T00:00:00Z");
  gone.audio_path = "";
  create(gone);
  write(folder("gone") / "audio.wav", "a");
  write_wav(folder("gone") / "mixed_audio.wav", 960);
  EXPECT_EQ(path_of("gone"), (folder("gone") / "mixed_audio.wav").string());  // first name wins

  // The audio engine's files count only when they hold audio: a program killed before its first
  // write leaves them empty, and a header alone holds nothing either.
  create(recording("empty", "2025-01-01T00:00:00Z"));
  write(folder("empty") / "mixed_audio.wav", "");
  write_wav(folder("empty") / "mixed_audio_f32.wav", 0);
  EXPECT_TRUE(path_of("empty").is_null());
  EXPECT_FALSE(get("empty")->audio_path);
  EXPECT_FALSE(ok("audio_exist", {{"sessionId", "empty"}}));

  // No row: the probe still answers and no row is made.
  write(folder("norow") / "recording.wav", "RIFFdata");
  EXPECT_EQ(path_of("norow"), (folder("norow") / "recording.wav").string());
  EXPECT_FALSE(get("norow"));
  EXPECT_EQ(ok("get_recording_audio_bytes", {{"recordingId", "norow"}}),
            json::array({'R', 'I', 'F', 'F', 'd', 'a', 't', 'a'}));

  EXPECT_TRUE(path_of("nothing").is_null());
  EXPECT_TRUE(ok("get_recording_audio_bytes", {{"recordingId", "nothing"}}).is_null());

  // audio_exist and audio_open look for "mixed_audio.wav" only.
  EXPECT_FALSE(ok("audio_exist", {{"sessionId", "out"}}));
  EXPECT_EQ(fails("audio_open", {{"sessionId", "out"}}), "Audio file not found");
  EXPECT_TRUE(ok("audio_exist", {{"sessionId", "gone"}}));
  EXPECT_TRUE(ok("audio_open", {{"sessionId", "gone"}}).is_null());
  auto log = opened("xdg-open");
  EXPECT_NE(log.find("dbus-send --session --print-reply --dest=org.freedesktop.FileManager1"), std::string::npos);
  // No file manager answered: the folder is opened instead.
  EXPECT_NE(log.find("xdg-open " + fs::canonical(folder("gone")).string()), std::string::npos) << log;
}

TEST_F(FileCommands, RevealWithoutAnyFileManagerFailsInsteadOfDoingNothing) {
  write(folder("gone") / "mixed_audio.wav", "RIFF");
  folder_program("");
  EXPECT_EQ(fails("audio_open", {{"sessionId", "gone"}}),
            "Failed to open audio file location: no file manager is installed to show it");
  // Only the file manager's bus name was asked; nothing was started to open the folder.
  auto log = opened();
  EXPECT_NE(log.find("dbus-send"), std::string::npos);
  EXPECT_EQ(log.find("xdg-open"), std::string::npos) << log;
}

TEST_F(FileCommands, OpenRecordingsFolderCreatesAndOpensIt) {
  EXPECT_TRUE(ok("open_recordings_folder").is_null());
  EXPECT_TRUE(fs::is_directory(t.app_data() / "recordings"));
  EXPECT_NE(opened().find("xdg-open " + (t.app_data() / "recordings").string()), std::string::npos);
}

TEST_F(FileCommands, AppDataFailures) {
  auto broken = core::App::create({t.rt, t.shell, []() -> fs::path { throw core::Error("no home folder"); }});
  broken->manage(db);
  dispatch::Dispatcher d2{broken};
  ostrel::register_commands(d2);
  auto answer = [&](const std::string& name, json args) {
    return testsupport::call_command(d2, name, args).error;
  };
  EXPECT_EQ(answer("save_recording_notes_file", {{"recordingId", "r"}, {"content", "x"}}),
            "Failed to get app data dir: no home folder");
  EXPECT_EQ(answer("load_recording_transcript_file", {{"recordingId", "r"}}),
            "Failed to get app data dir: no home folder");
  EXPECT_EQ(answer("get_recording_audio_path", {{"recordingId", "r"}}), "no home folder");
  EXPECT_EQ(answer("open_recordings_folder", json::object()), "Failed to get app data dir: no home folder");
}

TEST_F(FileCommands, ReadinessAndPath) {
  EXPECT_EQ(fails("get_recording_path", {{"recordingId", "r"}}), "Recording r not found");
  EXPECT_FALSE(ok("check_recording_ready", {{"recordingId", "r"}}));
  fs::create_directories(folder("r"));
  EXPECT_EQ(ok("get_recording_path", {{"recordingId", "r"}}), folder("r").string());
  EXPECT_FALSE(ok("check_recording_ready", {{"recordingId", "r"}}));
  // Files that hold no audio (killed before the first write, or a header alone) are not ready.
  write(folder("r") / "mixed_audio.wav", "");
  write_wav(folder("r") / "mixed_audio_f32.wav", 0);
  EXPECT_FALSE(ok("check_recording_ready", {{"recordingId", "r"}}));
  write_wav(folder("r") / "mixed_audio.wav", 1);
  EXPECT_TRUE(ok("check_recording_ready", {{"recordingId", "r"}}));
}

TEST_F(FileCommands, StopAndOpenLatest) {
  EXPECT_EQ(fails("stop_and_open_latest"), "No active recording to stop");
  EXPECT_EQ(*stops, 0);
  EXPECT_TRUE(t.shell->events().empty());

  const std::string id = "recording_20250101_120000";
  auto row = recording(id, "2025-01-01T12:00:00Z");
  row.record_start = core::time::now() - 3s;
  create(row);
  write_wav(folder(id) / "mixed_audio.wav", 48000 * 2);
  write_wav(folder(id) / "mixed_audio_f32.wav", 48000 * 2);
  st->unsafe_get().current_recording_id->set(id);
  st->unsafe_get().is_paused->set(true);
  auto started = runtime::Clock::now();
  EXPECT_EQ(ok("stop_and_open_latest"), id);
  auto took = runtime::Clock::now() - started;
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 650ms);  // the audio was there: no extra wait
  EXPECT_EQ(*stops, 1);
  EXPECT_FALSE(st->unsafe_get().current_recording_id->get());
  EXPECT_FALSE(st->unsafe_get().is_paused->get());
  auto names = t.shell->event_names();
  EXPECT_EQ(names, (std::vector<std::string>{"force-status-update", "recording-finished", "recording-stopped",
                                             "open-recording"}));
  auto events = t.shell->events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1].payload["id"], id);
  EXPECT_EQ(events[1].payload["path"], folder(id).string());
  EXPECT_EQ(events[3].payload, id);
  // The row is finished as a stop finishes it: its end, the audio's length and its path.
  auto finished = [&](const std::string& rid) {
    for (int i = 0; i < 250 && !get(rid)->record_end; ++i) std::this_thread::sleep_for(20ms);
    return *get(rid);
  };
  auto after = finished(id);
  EXPECT_TRUE(after.record_end);
  EXPECT_EQ(after.duration, 2);
  EXPECT_EQ(after.audio_path, (folder(id) / "mixed_audio.wav").string());

  // With audio files not kept, the path is cleared and the files go.
  ok("set_keep_audio_files", {{"enabled", false}});
  const std::string unkept = "recording_20250101_130000";
  create(recording(unkept, "2025-01-01T13:00:00Z"));
  write_wav(folder(unkept) / "mixed_audio.wav", 960);
  st->unsafe_get().current_recording_id->set(unkept);
  EXPECT_EQ(ok("stop_and_open_latest"), unkept);
  EXPECT_FALSE(finished(unkept).audio_path);
  ok("set_keep_audio_files", {{"enabled", true}});

  // A recording whose folder is missing is still stopped, and nothing is announced.
  t.shell->clear();
  st->unsafe_get().current_recording_id->set(std::string("recording_x"));
  EXPECT_EQ(fails("stop_and_open_latest"), "Recording recording_x not found");
  EXPECT_EQ(*stops, 3);
  EXPECT_EQ(t.shell->event_names(), std::vector<std::string>{"force-status-update"});
}

TEST_F(FileCommands, StorageSettings) {
  EXPECT_EQ(ok("get_keep_audio_files"), true);
  EXPECT_EQ(ok("get_auto_delete_days"), 30);
  ok("set_keep_audio_files", {{"enabled", false}});
  ok("set_auto_delete_enabled", {{"enabled", true}});
  ok("set_auto_delete_days", {{"days", 18446744073709551615ull}});
  EXPECT_EQ(ok("get_keep_audio_files"), false);
  EXPECT_EQ(ok("get_auto_delete_enabled"), true);
  EXPECT_EQ(ok("get_auto_delete_days"), 18446744073709551615ull);
  auto saved = json::parse(slurp(t.app_data() / "settings.json"));
  EXPECT_EQ(saved["keep_audio_files"], false);
  EXPECT_EQ(saved["auto_delete_enabled"], true);
  EXPECT_EQ(saved["auto_delete_days"], 18446744073709551615ull);
  for (json bad : {json(-1), json("5"), json(1.5)}) fails("set_auto_delete_days", {{"days", bad}});
  EXPECT_EQ(ok("get_auto_delete_days"), 18446744073709551615ull);
  ok("set_auto_delete_days", {{"days", 0}});
  EXPECT_EQ(ok("get_auto_delete_days"), 0);
}

}  // namespace
