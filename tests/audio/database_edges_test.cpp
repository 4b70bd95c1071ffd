// Recordings when the database fails under them: another program holding it locked during a
// recording, a damaged or empty database file at start-up, and a second copy of the program on
// the same data folder while the first records.
#include "audio/platform/audio_platform.h"
#include "audio/transcription_client/transcription_client.h"
#include "audio/wav/wav_writer.h"
#include "core/paths.h"
#include "lib/run.h"
#include "pulse_server.h"
#include "recording_fixture.h"
#include "stand_in_service.h"
#include "studio.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <thread>

using namespace std::chrono;
using core::json;
using testsupport::RecordingApp;
using testsupport::StandInService;
using testsupport::eventually;
using testsupport::studio;
namespace fs = std::filesystem;

namespace {

const json kStart = {{"micMuted", false}, {"speakerMuted", false}};

// Gives the state `service` as its transcription service, so that a start binds no port of its
// own (these tests leave the service's port 8765 to others).
void use_service(RecordingApp& a, std::shared_ptr<transcription::server::TranscriptionServer> service) {
  a.t.app->try_state<state::StateMutex>()->unsafe_get().transcription_server = std::move(service);
}

// Recordings without live transcription: the state holds a service that serves nothing, and the
// client's address refuses connections.
struct WithoutTranscription {
  explicit WithoutTranscription(RecordingApp& a) {
    use_service(a, std::make_shared<transcription::server::TranscriptionServer>());
    setenv("TRANSCRIBE_WS_URL", "ws://127.0.0.1:9/transcribe", 1);
  }
  ~WithoutTranscription() { unsetenv("TRANSCRIBE_WS_URL"); }
};

// The sqlite3 shell holding the database in an exclusive transaction until release().
class ExclusiveLock {
 public:
  explicit ExclusiveLock(const fs::path& file) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      execlp("sqlite3", "sqlite3", file.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    say("BEGIN EXCLUSIVE;\nSELECT 'locked';\n");
    char buf[16] = {};
    locked_ = read(from_, buf, sizeof buf - 1) > 0 && std::string(buf).rfind("locked", 0) == 0;
  }
  ~ExclusiveLock() { release(); }
  bool locked() const { return locked_; }
  void release() {
    if (pid_ <= 0) return;
    say("COMMIT;\n");
    close(to_);
    close(from_);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  void say(const std::string& s) { [[maybe_unused]] auto n = write(to_, s.data(), s.size()); }
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  bool locked_ = false;
};

// The transcript lines the recording's row must hold: every recognised result the page was sent,
// labelled, in the order they came (the service's greeting is not speech).
std::vector<std::string> recognised_lines(const testsupport::FakeShell& shell) {
  std::vector<std::string> out;
  for (const auto& e : shell.events()) {
    if (e.name != "transcript" || !e.payload.is_object() || !e.payload.contains("text")) continue;
    const auto source = e.payload.value("source", "");
    if (source != "mic" && source != "speaker") continue;
    out.push_back("[" + audio::transcription_client::source_label(source) + "] " + e.payload.value("text", ""));
  }
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += (s.empty() ? "" : "\n") + l;
  return s;
}

int results_since(const testsupport::FakeShell& shell, std::size_t from) {
  auto events = shell.events();
  int n = 0;
  for (std::size_t i = from; i < events.size(); ++i) n += events[i].name == "transcript";
  return n;
}

}  // namespace

// A recording on a private sound server whose database another program holds locked for 32 s,
// with the stop 16 s into the lock, so that its finish of the row and the lines waiting for the
// database outlast the 15 s a statement waits for a lock: live transcription goes on at its pace,
// and once the lock is gone every recognised line is in the row, in order, and the row is finished.
TEST(LockedDatabase, RecordingKeepsTranscribingAndTheRowCatchesUp) {
  testsupport::PulseServer srv;
  ASSERT_TRUE(srv.ok()) << "private PulseAudio server did not start";
  const auto mic_tone = (srv.dir() / "mic.wav").string(), spk_tone = (srv.dir() / "spk.wav").string();
  ASSERT_EQ(std::system(("sox -n -r 48000 -c 1 -b 16 '" + mic_tone + "' synth 40 sine 440 vol 0.1").c_str()), 0);
  ASSERT_EQ(std::system(("sox -n -r 48000 -c 1 -b 16 '" + spk_tone + "' synth 40 sine 1000 vol 0.3").c_str()), 0);
  RecordingApp a(audio::platform::make_pulse_host());
  StandInService stand_in(a, [](const std::vector<float>& samples) {
    static std::atomic<int> n{0};
    return "window " + std::to_string(++n) + " of " + std::to_string(samples.size()) + " samples";
  });
  use_service(a, stand_in.service);
  testsupport::LogCapture mixer_log("audio::fsm");

  auto r = a.call("start_recording", kStart);
  // The recording runs from the start's answer, once the microphone delivers.
  const auto started = steady_clock::now();
  ASSERT_TRUE(r.ok) << r.error;
  const std::string id = r.value;
  srv.play("micsink", mic_tone);
  srv.play("spk", spk_tone);
  // Transcription runs before the lock.
  ASSERT_TRUE(eventually([&] { return !recognised_lines(*a.t.shell).empty(); }, seconds(15)));

  ExclusiveLock lock(a.t.dir.path() / "db" / "recordings.db");
  ASSERT_TRUE(lock.locked());
  const auto locked_at = steady_clock::now();
  const auto before = a.t.shell->events().size();
  std::this_thread::sleep_for(seconds(16));
  const int during = results_since(*a.t.shell, before);
  ASSERT_TRUE(a.call("stop_recording").ok);
  const auto recorded = duration_cast<seconds>(steady_clock::now() - started).count();
  // The stop answers; its finish of the row waits for the lock.
  std::this_thread::sleep_for(seconds(32) - (steady_clock::now() - locked_at));
  const auto row_in_lock = a.row(id);
  lock.release();

  // Results of both sources arrive every few seconds while the database is locked; a client that
  // waited on each line's write took one result per 15 s.
  EXPECT_GE(during, 4) << "transcript events in 16 s of the lock";
  EXPECT_FALSE(mixer_log.contains("queue full")) << "the mixer dropped audio meant for transcription";
  ASSERT_TRUE(row_in_lock);
  EXPECT_FALSE(row_in_lock->record_end) << "nothing could be written while the lock was held";

  // Once the lock is gone the finish lands and the lines follow, in order.
  std::optional<db::Recording> row;
  std::string expected;
  ASSERT_TRUE(eventually([&] {
    row = a.row(id);
    expected = joined(recognised_lines(*a.t.shell));
    return row && row->record_end && row->transcript.value_or("") == expected;
  }, seconds(30))) << "row's transcript:\n" << (row ? row->transcript.value_or("") : "no row") << "\nexpected:\n" << expected;
  EXPECT_NEAR(row->duration.value_or(-1), recorded, 1) << "the recording's length, not the time its row waited";
  EXPECT_EQ(row->audio_path, core::paths::path_text(a.folder(id) / "mixed_audio.wav"));
}

namespace {

// A 16-bit mono WAV file of `seconds` of silence at 48 kHz.
void write_wav(const fs::path& p, int seconds) {
  const std::uint32_t data = 48000u * 2 * seconds;
  std::ofstream out(p, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out << "RIFF";
  u32(36 + data);
  out << "WAVEfmt ";
  u32(16), u16(1), u16(1), u32(48000), u32(96000), u16(2), u16(16);
  out << "data";
  u32(data);
  out << std::string(data, '\0');
}

constexpr const char* kOldId = "recording_20250301_140500";

// A recording folder as an earlier run left it: audio, the page's transcript file and notes. Its
// program was killed between two flushes: the 16-bit file's header tells of one second of the
// three it holds, and the float file, written first, holds half a second more.
void old_folder(const fs::path& app_data) {
  const auto dir = app_data / "recordings" / kOldId;
  fs::create_directories(dir);
  write_wav(dir / "mixed_audio.wav", 3);
  {
    std::fstream io(dir / "mixed_audio.wav", std::ios::in | std::ios::out | std::ios::binary);
    const std::uint32_t told = 96000;
    io.seekp(40);
    io.write(reinterpret_cast<const char*>(&told), 4);
  }
  audio::wav::WavWriter f32(dir / "mixed_audio_f32.wav", {1, 48000, 32, true});
  for (int i = 0; i < 48000 * 3 + 24000; ++i) f32.write_f32(0);
  f32.close();
  std::ofstream(dir / "transcript.srt") << "[Mic] hello from march\n[System] and the answer";
  // The page writes the recording's title as the notes file's heading.
  std::ofstream(dir / "notes.md") << "# Budget review with March\n\n# Notes\nkept on disk";
}

std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A recording started and stopped after the start-up: its row is finished, its audio written.
void expect_recording_works(RecordingApp& a) {
  auto r = a.call("start_recording", kStart);
  ASSERT_TRUE(r.ok) << r.error;
  const std::string id = r.value;
  std::this_thread::sleep_for(milliseconds(1200));
  ASSERT_TRUE(a.call("stop_recording").ok);
  auto row = a.finished_row(id);
  ASSERT_TRUE(row && row->record_end) << "the new recording's row was not finished";
  EXPECT_TRUE(fs::exists(a.folder(id) / "mixed_audio.wav"));
}

// The files beside the database that hold a set-aside copy.
std::vector<fs::path> set_aside_files(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind("recordings-damaged-", 0) == 0 && e.path().extension() == ".db")
      out.push_back(e.path());
  return out;
}

}  // namespace

namespace {

// A Start held up by another program holding the database, and a Stop pressed 500 ms into it.
struct HeldStart {
  RecordingApp a{studio()};
  WithoutTranscription quiet{a};
  std::optional<ExclusiveLock> lock{std::in_place, a.t.dir.path() / "db" / "recordings.db"};
  steady_clock::time_point began = steady_clock::now();
  std::future<dispatch::Reply> start = testsupport::start_command(a.d, "start_recording", kStart);
  std::future<dispatch::Reply> stop = pressed_later(a);

  static std::future<dispatch::Reply> pressed_later(RecordingApp& app) {
    std::this_thread::sleep_for(milliseconds(500));
    return testsupport::start_command(app.d, "stop_recording");
  }
};

}  // namespace

// A Stop pressed while a Start is still storing its row (the database held by another program
// for 1.5 s) waits for that start and stops what it started: once both have answered nothing
// records, and the row is finished.
TEST(LockedDatabase, StopDuringAStartStopsWhatTheStartBegan) {
  HeldStart held;
  auto& [a, quiet, lock, began, start, stop] = held;
  ASSERT_TRUE(lock->locked());
  // The stop does not answer while the start cannot go on.
  EXPECT_EQ(stop.wait_for(milliseconds(1000)), std::future_status::timeout);
  lock.reset();
  ASSERT_EQ(start.wait_for(seconds(20)), std::future_status::ready);
  ASSERT_EQ(stop.wait_for(seconds(20)), std::future_status::ready);
  const auto started = start.get(), stopped = stop.get();
  ASSERT_TRUE(started.ok) << started.error;
  ASSERT_TRUE(stopped.ok) << stopped.error;
  EXPECT_GE(steady_clock::now() - began, milliseconds(1500));
  const std::string id = started.value;
  EXPECT_EQ(a.call("get_recording_status").value["is_recording"], false);
  EXPECT_EQ(a.call("get_current_recording_id").value, nullptr);
  // What it recorded ended with the stop: no audio comes after it.
  ASSERT_TRUE(a.t.shell->wait_for("recording-stopped", seconds(5)));
  auto row = a.finished_row(id);
  ASSERT_TRUE(row && row->record_end) << "the started recording's row was not finished";
  ASSERT_TRUE(row->duration);
  const auto size = fs::file_size(a.folder(id) / "mixed_audio.wav");
  std::this_thread::sleep_for(milliseconds(600));
  EXPECT_EQ(fs::file_size(a.folder(id) / "mixed_audio.wav"), size);
}

// A Stop pressed while a Start waits for a database another program holds for 13 s: the stop
// answers within its 10 s without refusing, and the start, once it gets through, ends without
// recording: it answers that it was stopped, nothing records, and no row or folder of it stays.
TEST(LockedDatabase, AStopThatOutwaitsAStartEndsItWithoutRecording) {
  HeldStart held;
  auto& [a, quiet, lock, began, start, stop] = held;
  ASSERT_TRUE(lock->locked());
  ASSERT_EQ(stop.wait_for(seconds(12)), std::future_status::ready);
  const auto stopped = stop.get();
  EXPECT_TRUE(stopped.ok) << stopped.error;
  EXPECT_EQ(start.wait_for(milliseconds(0)), std::future_status::timeout) << "the start did not wait for the lock";
  const auto updates = a.t.shell->count("force-status-update");
  std::this_thread::sleep_until(began + seconds(13));
  lock.reset();
  ASSERT_EQ(start.wait_for(seconds(20)), std::future_status::ready);
  const auto started = start.get();
  EXPECT_FALSE(started.ok) << "the start recorded after the stop";
  EXPECT_EQ(started.error, "Stopped before the recording started");
  EXPECT_GT(a.t.shell->count("force-status-update"), updates) << "the page was not told";
  EXPECT_EQ(a.call("get_recording_status").value["is_recording"], false);
  EXPECT_EQ(a.call("get_current_recording_id").value, nullptr);
  EXPECT_EQ(a.t.shell->count("recording-started"), 0);
  EXPECT_EQ(a.row_count(), 0u);
  std::this_thread::sleep_for(milliseconds(600));
  const auto recordings = a.t.app_data() / "recordings";
  EXPECT_TRUE(!fs::exists(recordings) || fs::is_empty(recordings)) << "something of the start stayed";
  // A start afterwards records as usual.
  auto again = a.call("start_recording", kStart);
  ASSERT_TRUE(again.ok) << again.error;
  ASSERT_TRUE(a.call("stop_recording").ok);
}

// At start-up a database file that cannot be opened is set aside and replaced, a 0-byte one is
// taken as empty, and in every case (an intact library without the folder's row, or no database
// file at all, included) the recording folders without a row are listed again as they read
// before: title, notes, transcript and length; the user is told, and recording works.
TEST(StartUpDatabase, DamagedOrEmptyFileIsReplacedAndTheFoldersListedAgain) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& db_file)> make;
    bool set_aside;
  };
  const Case cases[] = {
      {"text where the database was", [](const fs::path& f) { std::ofstream(f) << std::string(8192, 'x'); }, true},
      {"schema page overwritten",
       [](const fs::path& f) {
         ASSERT_EQ(std::system(("sqlite3 '" + f.string() + "' 'CREATE TABLE t(a); INSERT INTO t VALUES (1);'").c_str()), 0);
         std::fstream io(f, std::ios::in | std::ios::out | std::ios::binary);
         io.seekp(100);
         io << std::string(3000, '\x5a');
       },
       true},
      {"0 bytes", [](const fs::path& f) { std::ofstream{f}; }, false},
      {"intact, without the old recording's row",
       [](const fs::path& f) {
         ASSERT_EQ(std::system(("sqlite3 '" + f.string() + "' 'PRAGMA journal_mode=WAL; CREATE TABLE t(a);' >/dev/null").c_str()), 0);
       },
       false},
      {"no database file (deleted or moved)", [](const fs::path&) {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string original;
    RecordingApp a(studio(), RecordingApp::audio_machine, [&](const testsupport::TestApp& t) {
      fs::create_directories(t.dir.path() / "db");
      c.make(t.dir.path() / "db" / "recordings.db");
      if (fs::exists(t.dir.path() / "db" / "recordings.db")) original = bytes_of(t.dir.path() / "db" / "recordings.db");
      old_folder(t.app_data());
    });
    ASSERT_TRUE(a.db) << "the library commands would all fail";
    WithoutTranscription quiet(a);

    // Never deleted: the damaged file lies beside the new one, byte for byte.
    const auto aside = set_aside_files(a.t.dir.path() / "db");
    ASSERT_EQ(aside.size(), c.set_aside ? 1u : 0u);
    if (c.set_aside) {
      EXPECT_EQ(bytes_of(aside[0]), original);
    }

    // The user is told in plain words (the main window's page shows it once it loads).
    const auto events = a.t.shell->events();
    auto told = std::find_if(events.begin(), events.end(), [](const auto& e) { return e.name == "library-rebuilt"; });
    ASSERT_TRUE(told != events.end());
    {
      const auto message = told->payload.value("message", "");
      if (c.set_aside) {
        EXPECT_NE(message.find("damaged"), std::string::npos) << message;
        EXPECT_NE(message.find(aside[0].string()), std::string::npos) << message;
        EXPECT_EQ(told->payload["setAside"], aside[0].string());
      }
      EXPECT_NE(message.find("1 recording was found in its folder and listed again"), std::string::npos) << message;
    }

    // The old folder is in the library again, as the list command gives it to the page.
    auto listed = a.call("list_recordings", {{"limit", 50}, {"offset", 0}});
    ASSERT_TRUE(listed.ok) << listed.error;
    const json rows = listed.result();
    auto old = std::find_if(rows.begin(), rows.end(), [](const json& r) { return r["id"] == kOldId; });
    ASSERT_TRUE(old != rows.end()) << rows.dump();
    {
      EXPECT_EQ((*old)["record_start"], "2025-03-01T14:05:00Z");
      EXPECT_EQ((*old)["duration"], 3);
      EXPECT_EQ((*old)["transcript"], "[Mic] hello from march\n[System] and the answer");
      // The heading the page wrote is the title again, not a part of the notes.
      EXPECT_EQ((*old)["title"], "Budget review with March");
      EXPECT_EQ((*old)["notes"], "# Notes\nkept on disk");
      EXPECT_EQ((*old)["audio_path"], core::paths::path_text(a.folder(kOldId) / "mixed_audio.wav"));
      // Both files were mended as the recovery mends them: cut to the blocks they share, with
      // headers that describe exactly those.
      const auto f32 = a.folder(kOldId) / "mixed_audio_f32.wav", i16 = a.folder(kOldId) / "mixed_audio.wav";
      EXPECT_EQ(fs::file_size(f32), 68u + 48000u * 4 * 3);
      EXPECT_EQ(fs::file_size(i16), 44u + 48000u * 2 * 3);
      EXPECT_FALSE(audio::wav::repair_wav_header(f32).changed());
      EXPECT_FALSE(audio::wav::repair_wav_header(i16).changed());
    }

    // And recording goes on.
    expect_recording_works(a);
  }
}

namespace {

// A library as the program writes it: three recordings the user made (their folders gone, so only
// the database lists them) among 40 others with notes long enough that a page holds a few rows.
const std::vector<std::string> kMine = {"recording_20250101_090000", "recording_20250102_090000",
                                        "recording_20250103_090000"};

void library_of_43(const testsupport::TestApp& t, const fs::path& file) {
  auto db = t.rt->block_on(db::Database::open(file));
  auto add = [&](const std::string& id, const std::string& title, std::string notes) {
    db::Recording r;
    r.id = id;
    r.created_at = r.visited_at = core::time::now();
    r.record_start = r.record_end = r.created_at;
    r.title = title;
    r.notes = std::move(notes);
    r.transcript = "[Mic] the words of " + title;
    r.duration = 60;
    t.rt->block_on(db->create_recording(r));
  };
  for (std::size_t i = 0; i < kMine.size(); ++i) add(kMine[i], "Mine " + std::to_string(i), "my notes");
  for (int i = 0; i < 40; ++i) add("recording_2025020" + std::to_string(i / 10) + "_1000" + std::to_string(i % 10), "Other " + std::to_string(i), std::string(1200, 'n'));
  db.reset();
}

std::int64_t one_number(const fs::path& file, const std::string& sql) {
  const std::string cmd = "sqlite3 '" + file.string() + "' \"" + sql + "\"";
  FILE* p = popen(cmd.c_str(), "r");
  char buf[64] = {};
  const bool got = p && fgets(buf, sizeof buf, p);
  if (p) pclose(p);
  return got ? std::atoll(buf) : -1;
}

// Overwrites page `page` (numbered from 1) of `file` with bytes that are no page.
void overwrite_page(const fs::path& file, std::int64_t page) {
  const auto size = one_number(file, "PRAGMA page_size");
  ASSERT_GT(page, 1);
  ASSERT_GT(size, 0);
  std::fstream io(file, std::ios::in | std::ios::out | std::ios::binary);
  io.seekp((page - 1) * size);
  io << std::string(std::size_t(size), '\x5a');
}

}  // namespace

// A damaged page inside the database (of the recordings, of an index of theirs, or the file cut in
// half) found at start-up: the file is set aside, never deleted, the new library holds every row
// that can still be read from it, the user is told, and recording works. A damaged index costs no
// row.
TEST(StartUpDatabase, DamagedPagesCostOnlyTheirRows) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    std::size_t at_least;
  };
  const Case cases[] = {
      {"a page of the recordings table",
       [](const fs::path& f) {
         const auto leaves = one_number(f, "SELECT count(*) FROM dbstat WHERE name = 'recordings' AND pagetype = 'leaf'");
         ASSERT_GT(leaves, 4);
         overwrite_page(f, one_number(f, "SELECT pageno FROM dbstat WHERE name = 'recordings' AND pagetype = 'leaf' "
                                         "ORDER BY pageno LIMIT 1 OFFSET " + std::to_string(leaves / 2)));
       },
       36},
      {"the page of the creation-time index",
       [](const fs::path& f) {
         overwrite_page(f, one_number(f, "SELECT rootpage FROM sqlite_master WHERE name = 'idx_recordings_created_at'"));
       },
       43},
      {"the file cut in half", [](const fs::path& f) { fs::resize_file(f, fs::file_size(f) / 2); }, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string damaged;
    RecordingApp a(studio(), RecordingApp::audio_machine, [&](const testsupport::TestApp& t) {
      const auto file = t.dir.path() / "db" / "recordings.db";
      library_of_43(t, file);
      c.damage(file);
      damaged = bytes_of(file);
    });
    ASSERT_TRUE(a.db);
    WithoutTranscription quiet(a);

    const auto aside = set_aside_files(a.t.dir.path() / "db");
    ASSERT_EQ(aside.size(), 1u) << "the damaged file was not set aside";
    EXPECT_EQ(bytes_of(aside[0]), damaged);

    // Every recording the damaged file still holds is listed, and searched.
    auto listed = a.call("list_recordings", {{"limit", 100}, {"offset", 0}});
    ASSERT_TRUE(listed.ok) << listed.error;
    std::set<std::string> ids;
    for (const auto& r : listed.result()) ids.insert(r["id"].get<std::string>());
    EXPECT_GE(ids.size(), c.at_least);
    for (const auto& id : kMine) EXPECT_TRUE(ids.contains(id)) << id << " was lost";
    auto found = a.call("search_recordings", {{"query", "words of Mine"}, {"limit", 10}});
    ASSERT_TRUE(found.ok) << found.error;
    EXPECT_EQ(found.result().size(), kMine.size());

    const auto events = a.t.shell->events();
    auto told = std::find_if(events.begin(), events.end(), [](const auto& e) { return e.name == "library-rebuilt"; });
    ASSERT_TRUE(told != events.end()) << "the user was not told";
    const auto message = told->payload.value("message", "");
    EXPECT_NE(message.find(aside[0].string()), std::string::npos) << message;
    EXPECT_NE(message.find(std::to_string(ids.size()) + " recordings were read back"), std::string::npos) << message;

    expect_recording_works(a);
  }
}

// A page found damaged by a statement while the program runs (here the creation-time index, which
// every new recording's row goes through): the library is replaced as at start-up before that
// statement runs again, so the start succeeds, every recording stays listed, and the user is told.
TEST(RunningDatabase, ADamagedPageMetByAStatementIsReplacedAndRecordingGoesOn) {
  RecordingApp a(studio(), RecordingApp::audio_machine, [&](const testsupport::TestApp& t) {
    library_of_43(t, t.dir.path() / "db" / "recordings.db");
  });
  ASSERT_TRUE(a.db);
  WithoutTranscription quiet(a);
  ASSERT_EQ(a.row_count(), 43u);
  const auto file = a.t.dir.path() / "db" / "recordings.db";
  overwrite_page(file, one_number(file, "SELECT rootpage FROM sqlite_master WHERE name = 'idx_recordings_created_at'"));
  // Another program's commit: the program's connections read the file again instead of their cache.
  ASSERT_EQ(std::system(("sqlite3 '" + file.string() + "' 'PRAGMA user_version = 7' >/dev/null").c_str()), 0);

  expect_recording_works(a);
  const auto aside = set_aside_files(a.t.dir.path() / "db");
  ASSERT_EQ(aside.size(), 1u) << "the damaged file was not set aside";
  EXPECT_EQ(a.row_count(), 44u) << "every recording and the new one";
  auto found = a.call("search_recordings", {{"query", "words of Mine"}, {"limit", 10}});
  ASSERT_TRUE(found.ok) << found.error;
  EXPECT_EQ(found.result().size(), kMine.size());
  ASSERT_TRUE(eventually([&] {
    const auto events = a.t.shell->events();
    return std::any_of(events.begin(), events.end(), [&](const auto& e) {
      return e.name == "library-rebuilt" &&
             e.payload.value("message", "").find("43 recordings were read back") != std::string::npos;
    });
  }, seconds(5))) << "the user was not told";
}

// With "keep audio files" off, a folder listed again keeps no audio, as a recovered recording
// keeps none: the row names no audio file and the WAV files go, the notes and transcript stay.
TEST(StartUpDatabase, FoldersListedAgainKeepNoAudioWhenAudioFilesAreNotKept) {
  RecordingApp a(studio(), RecordingApp::audio_machine, [](const testsupport::TestApp& t) {
    fs::create_directories(t.app_data());
    std::ofstream(t.app_data() / "settings.json") << R"({"keep_audio_files": false})";
    old_folder(t.app_data());
  });
  ASSERT_TRUE(a.db);
  auto row = a.row(kOldId);
  ASSERT_TRUE(row) << "the folder was not listed again";
  EXPECT_EQ(row->audio_path, std::nullopt);
  EXPECT_EQ(row->duration, 3);
  EXPECT_FALSE(fs::exists(a.folder(kOldId) / "mixed_audio.wav"));
  EXPECT_FALSE(fs::exists(a.folder(kOldId) / "mixed_audio_f32.wav"));
  EXPECT_TRUE(fs::exists(a.folder(kOldId) / "notes.md"));
  EXPECT_TRUE(fs::exists(a.folder(kOldId) / "transcript.srt"));
}

// A second copy of the program on the same data folder (another desktop session, where the
// single-instance check of the session bus does not reach) while the first records with audio
// files not kept: it says so and ends, and the first copy's recording is left alone.
TEST(SecondCopy, RefusesTheFolderAndLeavesTheLiveRecordingAlone) {
  RecordingApp a(studio(), RecordingApp::audio_machine, [](const testsupport::TestApp& t) {
    fs::create_directories(t.app_data());
    std::ofstream(t.app_data() / "settings.json") << R"({"keep_audio_files": false})";
  });
  WithoutTranscription quiet(a);
  auto r = a.call("start_recording", kStart);
  ASSERT_TRUE(r.ok) << r.error;
  const std::string id = r.value;
  const auto wav = a.folder(id) / "mixed_audio.wav";
  ASSERT_TRUE(eventually([&] { return fs::exists(wav) && fs::file_size(wav) > 44 + 48000; }, seconds(10)));

  // The second copy: its own runtime and shell, the same folders.
  testsupport::TestApp other;
  const auto data = a.t.app_data();
  auto second = core::App::create({other.rt, other.shell, [data] { return data; }});
  std::string refusal;
  try {
    ostrel::setup(second, RecordingApp::audio_machine);
  } catch (const core::Error& e) {
    refusal = e.what();
  }
  EXPECT_NE(refusal.find("Ostrel Recorder is already running (process " + std::to_string(getpid()) + ")"),
            std::string::npos)
      << refusal;
  EXPECT_FALSE(second->try_state<db::Database>()) << "the second copy opened the library";
  second.reset();

  // The live recording is untouched: no end in its row, its audio still being written.
  std::this_thread::sleep_for(milliseconds(500));
  auto row = a.row(id);
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->record_end) << "the second copy finished the first one's live recording";
  const auto size = fs::file_size(wav);
  std::this_thread::sleep_for(milliseconds(800));
  ASSERT_TRUE(fs::exists(wav)) << "the second copy deleted the live recording's audio";
  EXPECT_GT(fs::file_size(wav), size);
  ASSERT_TRUE(a.call("stop_recording").ok);
  EXPECT_TRUE(a.finished_row(id)->record_end);
}

namespace {

// strace attached to this whole process, logging its syncs of files with their paths until it is
// stopped.
class SyncWatch {
 public:
  explicit SyncWatch(const fs::path& log) : log_(log) {
    int err[2];
    if (pipe(err) != 0) return;
    const std::string pid = std::to_string(getpid());
    pid_ = fork();
    if (pid_ == 0) {
      dup2(err[1], 2);
      close(err[0]);
      execlp("strace", "strace", "-f", "-y", "-e", "trace=fsync,fdatasync", "-o", log.c_str(), "-p", pid.c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(err[1]);
    // strace says on its error output once it has attached.
    std::string said;
    char buf[256];
    for (ssize_t n; said.find("attached") == std::string::npos && (n = read(err[0], buf, sizeof buf)) > 0;)
      said.append(buf, std::size_t(n));
    attached_ = said.find("attached") != std::string::npos;
    err_ = err[0];
  }
  ~SyncWatch() {
    if (pid_ > 0) {
      kill(pid_, SIGINT);
      waitpid(pid_, nullptr, 0);
    }
    if (err_ >= 0) close(err_);
  }
  bool attached() const { return attached_; }
  // Whether a sync of `file` has been logged.
  bool synced(const fs::path& file) const {
    std::ifstream in(log_);
    const std::string needle = "<" + file.string() + ">";
    for (std::string line; std::getline(in, line);)
      if ((line.find("fdatasync(") != std::string::npos || line.find("fsync(") != std::string::npos) &&
          line.find(needle) != std::string::npos)
        return true;
    return false;
  }

 private:
  fs::path log_;
  pid_t pid_ = -1;
  int err_ = -1;
  bool attached_ = false;
};

}  // namespace

// What the library stores while a recording runs (a transcript line, an edit of the notes) reaches
// the disk within about the 2 s in which the WAV files are synced, as another program sees the
// syncs of the database's write-ahead log; it is not left unsynced until the stop's checkpoint.
TEST(DatabaseSync, WhatARecordingStoresIsSyncedWithinTwoSeconds) {
  RecordingApp a(studio());
  WithoutTranscription quiet(a);
  auto r = a.call("start_recording", kStart);
  ASSERT_TRUE(r.ok) << r.error;
  const std::string id = r.value;
  const fs::path wal = a.t.dir.path() / "db" / "recordings.db-wal";
  // The start's own writes have had their time.
  std::this_thread::sleep_for(milliseconds(2500));

  struct Change {
    const char* name;
    std::function<void()> make;
  };
  const Change changes[] = {
      {"a transcript line", [&] { a.db->queue_transcript_line(id, "[Mic] said during the meeting"); }},
      {"the notes edited", [&] {
         auto e = a.call("update_recording_notes", {{"id", id}, {"notes", "typed during the meeting"}});
         ASSERT_TRUE(e.ok) << e.error;
       }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    SyncWatch watch(a.t.dir.path() / (std::string("syncs-") + std::to_string(&c - changes) + ".log"));
    ASSERT_TRUE(watch.attached()) << "strace could not attach to the test";
    const auto changed = steady_clock::now();
    c.make();
    const bool synced = eventually([&] { return watch.synced(wal); }, seconds(6));
    const auto after = duration_cast<milliseconds>(steady_clock::now() - changed);
    ASSERT_TRUE(synced) << "the write-ahead log was not synced within 6 s";
    EXPECT_LE(after, milliseconds(3000)) << "the write-ahead log was synced " << after.count() << " ms after the change";
  }
  auto row = a.row(id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->transcript, "[Mic] said during the meeting");
  EXPECT_EQ(row->notes, "typed during the meeting");
  EXPECT_FALSE(row->record_end) << "the recording still runs";
}
