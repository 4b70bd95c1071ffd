// The road of one recording on virtual devices: the session machine's handling table, start to
// stop through the dispatcher with the WAV files it leaves, pause, mute, a missing microphone, and
// the recording control commands.
#include "audio/capture/system_audio.h"
#include "audio/fsm/session.h"
#include "audio/mixer/mixer.h"
#include "audio/mixer/mixer_core.h"
#include "audio/platform/virtual_host.h"
#include "commands/recording/recording_commands.h"
#include "core/paths.h"
#include "recorder/finished_row.h"
#include "recorder/recorder.h"
#include "recording_fixture.h"
#include "shell/exit.h"
#include "support/commands.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

// Virtual devices are described with designated initializers that leave the other fields at their
// defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>
#include <cstddef>
#include <future>

#include <linux/filter.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <thread>

using namespace audio::platform;
using namespace std::chrono;
using testsupport::expect_header_matches_data;
using testsupport::RecordingApp;
using testsupport::Wav;

namespace {

// A 44.1 kHz stereo 16-bit microphone with a 440 Hz tone and a stereo 48 kHz output playing 1 kHz.
std::shared_ptr<VirtualHost> studio(bool with_mic = true) {
  auto h = VirtualHost::create(true);
  if (with_mic) {
    h->add_device({.uid = "mic", .name = "Desk Mic", .config = {44100, 2, SampleFormat::I16},
                   .source = sine_source(440, 44100, 0.1f)});
    h->set_default_input("mic");
  }
  h->add_device({.uid = "spk", .name = "Speakers", .input = false, .output = true, .config = {48000, 2, SampleFormat::F32},
                 .source = sine_source(1000, 48000, 0.1f)});
  h->set_default_output("spk");
  return h;
}

core::json start_args(bool mic_muted = false, bool speaker_muted = false) {
  return {{"micMuted", mic_muted}, {"speakerMuted", speaker_muted}};
}

std::vector<std::string> names_after(const testsupport::FakeShell& s, std::size_t from) {
  auto all = s.event_names();
  std::vector<std::string> out;
  for (std::size_t i = from; i < all.size(); ++i)
    if (all[i] != "audio-levels" && all[i] != "system-audio-inactive" && all[i] != "system-audio-consumer-stopped")
      out.push_back(all[i]);
  return out;
}

}  // namespace

// The mixer task alone on its channels, started at once; the test feeds its inputs and reads its
// outputs.
struct MixerTask {
  MixerTask() {
    audio::mixer::MixerInputs io{std::move(ch.mic.second), std::move(ch.speaker.second),
                                 ch.save_mixed.first,      ch.process_mic.first,
                                 ch.process_speaker.first, std::move(mm_rx),
                                 std::move(sm_rx),         std::move(p_rx)};
    ch.save_mixed.first.reset();
    ch.process_mic.first.reset();
    ch.process_speaker.first.reset();
    task = t.rt->spawn([io = std::move(io), app = t.app]() mutable -> runtime::Awaitable<void> {
      auto run = audio::mixer::mix_and_process_audio(std::move(io), app, runtime::Clock::now());
      co_await std::move(run);
    });
  }
  testsupport::TestApp t;
  audio::blocks::AudioChannels ch = audio::blocks::AudioChannels::create();
  // The mute and pause flags, all off.
  std::pair<runtime::WatchSender<bool>, runtime::WatchReceiver<bool>> mm = runtime::watch<bool>(false),
                                                                       sm = runtime::watch<bool>(false),
                                                                       p = runtime::watch<bool>(false);
  runtime::WatchReceiver<bool>&mm_rx = mm.second, &sm_rx = sm.second, &p_rx = p.second;
  runtime::Task task;
};

// The streaming client stops reading for 6 s (its queue holds 4 s) while the microphone goes on:
// once it reads again it gets all of it, so each of its samples keeps its place in the recording's
// time, and the file is whole.
TEST(Mixer, AReaderThatFellBehindGetsAllItsAudioLater) {
  MixerTask m;
  auto& ch = m.ch;
  std::atomic<bool> feeding{true};
  std::thread mic([&, tx = std::move(ch.mic.first), spk = std::move(ch.speaker.first)]() mutable {
    auto next = steady_clock::now();
    for (int k = 0; feeding; ++k) {
      tx.send_blocking(std::vector<float>(4800, 0.1f));
      spk.send_blocking(std::vector<float>(4800, 0.05f));
      next += milliseconds(100);
      std::this_thread::sleep_until(next);
    }
  });
  std::size_t saved = 0, to_client = 0;
  std::vector<float> b;
  const auto until = steady_clock::now() + seconds(6);
  while (steady_clock::now() < until)
    if (ch.save_mixed.second.recv_blocking_for(b, milliseconds(50)) == runtime::RecvStatus::Item) saved += b.size();
  feeding = false;
  mic.join();
  for (bool open = true; open;) {
    open = false;
    for (auto* rx : {&ch.save_mixed.second, &ch.process_mic.second}) {
      const auto st = rx->recv_blocking_for(b, milliseconds(50));
      if (st == runtime::RecvStatus::Item) (rx == &ch.process_mic.second ? to_client : saved) += b.size();
      open = open || st != runtime::RecvStatus::Closed;
    }
  }
  ASSERT_TRUE(m.task.join_blocking_for(seconds(5)));
  EXPECT_GT(saved, 48000u * 5);
  EXPECT_EQ(to_client, saved);
}

// A busy machine holds up the microphone's blocks: one comes 150 ms late, a later one as late and
// with the next one just after it. The mix waits for them instead of filling their time with
// silence, so the file holds the microphone's audio without a gap.
TEST(Mixer, LateMicrophoneBlocksLeaveNoSilenceInTheMix) {
  MixerTask m;
  auto& ch = m.ch;
  std::thread mic([tx = std::move(ch.mic.first), spk = std::move(ch.speaker.first)]() mutable {
    auto next = steady_clock::now();
    for (int k = 0; k < 30; ++k) {
      // Blocks 8 and 18 late; 19 comes at once after 18.
      std::this_thread::sleep_until(next + milliseconds(100) * k + milliseconds(k == 8 || k == 18 ? 150 : 0));
      tx.send_blocking(std::vector<float>(4800, 0.1f));
    }
    std::this_thread::sleep_until(next + milliseconds(3050));
    // The stop: both inputs close.
    tx.reset();
    spk.reset();
  });
  std::vector<float> mix, b;
  while (ch.save_mixed.second.recv_blocking_for(b, milliseconds(100)) != runtime::RecvStatus::Closed)
    mix.insert(mix.end(), b.begin(), b.end());
  mic.join();
  ASSERT_TRUE(m.task.join_blocking_for(seconds(5)));
  // Every sample of the microphone's 3 s, without a silent one between them.
  const float v = 0.1f * audio::mixer::kMixGain;
  const auto first = std::find(mix.begin(), mix.end(), v);
  ASSERT_NE(first, mix.end());
  EXPECT_EQ(std::count(first, first + std::min<std::ptrdiff_t>(mix.end() - first, 30 * 4800), v), 30 * 4800);
}

TEST(SessionMachine, HandlingTable) {
  auto host = studio();
  set_default_host(host);
  testsupport::TestApp t;
  audio::fsm::AudioSessionMachine m(t.app);
  using namespace state;
  auto handle = [&](SessionEvent ev) {
    t.rt->block_on([&]() -> runtime::Awaitable<void> { co_await m.handle(std::move(ev)); });
  };
  handle(Stop{});
  handle(SetMicMuted{true});
  handle(Pause{});
  EXPECT_EQ(m.state(), SessionState::Idle);
  EXPECT_TRUE(t.shell->events().empty());

  handle(Start{"rec_a", std::nullopt, std::nullopt, false, false});
  EXPECT_EQ(m.state(), SessionState::RunningActive);
  ASSERT_EQ(t.shell->count("recording-started"), 1);  // before handle completed
  EXPECT_EQ(t.shell->events()[0].payload, "rec_a");
  handle(Start{"rec_b", std::nullopt, std::nullopt, false, false});
  handle(Resume{});
  EXPECT_EQ(t.shell->count("recording-started"), 1);
  EXPECT_EQ(t.shell->count("recording-resumed"), 0);

  handle(Pause{});
  handle(Pause{});
  EXPECT_EQ(m.state(), SessionState::RunningPaused);
  EXPECT_EQ(t.shell->count("recording-paused"), 1);
  EXPECT_EQ(t.shell->count("paused"), 1);
  handle(SetMicMuted{true});
  EXPECT_EQ(m.state(), SessionState::RunningPaused);
  EXPECT_EQ(t.shell->events().back().name, "mic-muted-changed");
  EXPECT_EQ(t.shell->events().back().payload, (core::json{{"muted", true}}));
  handle(SetSpeakerMuted{false});
  EXPECT_EQ(t.shell->events().back().payload, (core::json{{"muted", false}}));

  const auto before = t.shell->events().size();
  handle(Stop{});
  EXPECT_EQ(m.state(), SessionState::Idle);
  auto names = names_after(*t.shell, before);
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 3),
            (std::vector<std::string>{"recording-stopped", "session-stopped", "stopped"}));
  for (auto& e : t.shell->events())
    if (e.name == "stopped") {
      EXPECT_EQ(e.payload, "rec_a");
    }
  EXPECT_TRUE(t.shell->wait_for("recording-audio-ready", seconds(2)));
  // The second recording starts fresh: unpaused, with its own mute values.
  handle(Start{"rec_c", std::nullopt, std::nullopt, true, false});
  EXPECT_EQ(m.state(), SessionState::RunningActive);
  handle(Stop{});
  set_default_host(nullptr);
}

// The teardown's log: its grace for the tasks and the save task's end, with the product's limits
// and with no grace at all.
TEST(SessionMachine, TeardownLogsHowItsTasksEnded) {
  struct Case {
    runtime::Duration grace;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {seconds(2), {"[FSM] All tasks finished before deadline", "[FSM] Save task completed successfully"}},
      {seconds(0), {"[FSM] Deadline reached, moving to abort phase", "[FSM] Save task completed successfully"}},
  };
  for (const auto& c : cases) {
    auto host = studio();
    set_default_host(host);
    testsupport::TestApp t;
    testsupport::LogCapture fsm_log("audio::fsm");
    audio::fsm::TeardownLimits limits;
    limits.tasks_grace = c.grace;
    audio::fsm::AudioSessionMachine m(t.app, limits);
    auto handle = [&](state::SessionEvent ev) {
      t.rt->block_on([&]() -> runtime::Awaitable<void> { co_await m.handle(std::move(ev)); });
    };
    handle(state::Start{"rec_log", std::nullopt, std::nullopt, false, false});
    std::this_thread::sleep_for(milliseconds(300));
    handle(state::Stop{});
    for (const auto& l : c.lines) EXPECT_TRUE(fsm_log.contains(l)) << l;
    EXPECT_FALSE(fsm_log.contains("Timeout waiting for tasks"));
    set_default_host(nullptr);
  }
}

TEST(Recording, StartToStopLeavesBothWavFiles) {
  RecordingApp a(studio());
  const auto started = steady_clock::now();
  auto r = a.call("start_recording", start_args());
  ASSERT_TRUE(r.ok) << r.error;
  const std::string id = r.value;
  EXPECT_EQ(id.size(), 25u);
  EXPECT_EQ(id.rfind("recording_", 0), 0u);
  ASSERT_TRUE(a.row(id));
  EXPECT_EQ(a.row(id)->title.rfind("Recording ", 0), 0u);
  EXPECT_FALSE(a.row(id)->record_end);
  EXPECT_EQ(a.call("start_recording", start_args()).error, "Already recording");
  auto st = a.call("get_recording_status");
  EXPECT_EQ(st.value, (core::json{{"is_recording", true}, {"is_paused", false}, {"session_id", id}}));

  std::this_thread::sleep_for(milliseconds(2500));
  const auto before_stop = a.t.shell->events().size();
  const auto levels = a.t.shell->count("audio-levels");
  // The time they came in: a busy machine's sleep runs over.
  const double secs = duration<double>(steady_clock::now() - started).count();
  ASSERT_TRUE(a.call("stop_recording").ok);
  EXPECT_EQ(a.call("get_current_recording_id").value, nullptr);

  auto names = names_after(*a.t.shell, 0);
  const std::vector<std::string> start_events = {"force-status-update", "recording-started", "recording-started", "started",
                                                 "force-status-update"};
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 5), start_events);
  auto stop_names = names_after(*a.t.shell, before_stop);
  EXPECT_EQ(stop_names, (std::vector<std::string>{"recording-stopped", "session-stopped", "stopped", "recording-audio-ready",
                                                  "force-status-update"}));
  EXPECT_GE(levels, 18);  // about ten per second
  EXPECT_LE(levels, secs * 10 + 5);
  for (auto& e : a.t.shell->events())
    if (e.name == "audio-levels") {
      EXPECT_GE(e.payload["elapsedSec"].get<double>(), 0.0);
      EXPECT_LT(e.payload["mic"].get<double>(), 1.0);
      // Each level is the number of the shortest form of its 32-bit value, not a widened double.
      // (The JSON printer writes a double in 17 digits on rare values; the number is what counts.)
      for (const char* key : {"mic", "speaker", "elapsedSec"}) {
        const double value = e.payload[key].get<double>();
        char buf[32];
        const auto end = std::to_chars(buf, buf + sizeof buf, static_cast<float>(value)).ptr;
        double nearest = 0;
        std::from_chars(buf, end, nearest);
        EXPECT_EQ(value, nearest) << key << ": " << e.payload[key].dump();
      }
    }
  // The stop task finished the row: end time, duration and the 16-bit file's path.
  auto done = a.finished_row(id);
  ASSERT_TRUE(done && done->record_end);
  ASSERT_TRUE(done->duration);
  EXPECT_GE(*done->duration, 2);
  EXPECT_LE(*done->duration, 4);
  EXPECT_EQ(done->audio_path, (a.folder(id) / "mixed_audio.wav").string());

  auto f = Wav::read(a.folder(id) / "mixed_audio_f32.wav");
  auto p = Wav::read(a.folder(id) / "mixed_audio.wav");
  ASSERT_GT(f.samples.size(), 48000u * 2);
  EXPECT_LT(f.samples.size(), 48000u * 4);
  EXPECT_EQ(f.samples.size(), p.samples.size());
  EXPECT_EQ(f.u32(4), 60 + 4 * f.samples.size());
  EXPECT_EQ(f.u32(64), 4 * f.samples.size());
  EXPECT_EQ(p.u32(4), 36 + 2 * p.samples.size());
  EXPECT_EQ(p.u32(40), 2 * p.samples.size());
  // Both sources are in the mix, after the first half second: the microphone at three times its
  // level, system audio levelled.
  EXPECT_NEAR(testsupport::strongest_tone(f.samples, 440, 24000), 0.3, 0.05);
  EXPECT_GT(testsupport::strongest_tone(f.samples, 1000, 24000), 0.05);
  EXPECT_LT(testsupport::strongest_tone(f.samples, 700, 24000), 0.01);
}

TEST(Recording, PauseCutsTheFilesAndMuteSilencesAnInput) {
  RecordingApp a(studio());
  auto r = a.call("start_recording", start_args(true, false));
  ASSERT_TRUE(r.ok) << r.error;
  const std::string id = r.value;
  std::this_thread::sleep_for(milliseconds(1500));
  ASSERT_TRUE(a.call("pause_recording").ok);
  EXPECT_EQ(a.call("get_recording_status").value["is_paused"], true);
  std::this_thread::sleep_for(milliseconds(1500));
  ASSERT_TRUE(a.call("resume_recording").ok);
  ASSERT_TRUE(a.call("set_speaker_muted", {{"muted", true}}).ok);
  EXPECT_EQ(a.t.shell->count("speaker-muted-changed"), 1);
  std::this_thread::sleep_for(milliseconds(700));
  ASSERT_TRUE(a.call("stop_recording").ok);
  EXPECT_EQ(a.t.shell->count("recording-paused"), 2);  // the machine's and the command's
  EXPECT_EQ(a.call("get_speaker_muted").value, true);

  auto f = Wav::read(a.folder(id) / "mixed_audio_f32.wav");
  const double secs = f.samples.size() / 48000.0;
  EXPECT_GT(secs, 1.8);  // 1.5 s + 0.7 s recorded, the paused 1.5 s cut out
  EXPECT_LT(secs, 3.0);
  // Microphone muted from the start: no 440 Hz; system audio until its mute near the end.
  EXPECT_LT(testsupport::tone_amplitude(f.samples, 440, 24000, 24000), 0.005);
  EXPECT_GT(testsupport::tone_amplitude(f.samples, 1000, 24000, 24000), 0.05);
  EXPECT_LT(testsupport::tone_amplitude(f.samples, 1000, f.samples.size() - 9600, 9600), 0.005);
}

TEST(Recording, WithoutMicrophoneKeepsRecordingSystemAudio) {
  RecordingApp a(studio(false));
  auto r = a.call("start_recording", start_args());
  ASSERT_TRUE(r.ok) << r.error;
  const std::string id = r.value;
  std::this_thread::sleep_for(milliseconds(3500));
  ASSERT_TRUE(a.call("stop_recording").ok);
  auto f = Wav::read(a.folder(id) / "mixed_audio_f32.wav");
  // The mixer did not end after 2 s without microphone data.
  EXPECT_GT(f.samples.size() / 48000.0, 3.0);
  EXPECT_GT(testsupport::tone_amplitude(f.samples, 1000, 96000, 24000), 0.05);
}

TEST(RecordingCommands, StartFailuresAndArguments) {
  RecordingApp a(studio());
  a.sql("CREATE TRIGGER refuse BEFORE INSERT ON recordings BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
  auto r = a.call("start_recording", start_args());
  EXPECT_EQ(r.error, "Failed to create recording: disk I/O error");
  a.sql("DROP TRIGGER refuse");
  EXPECT_EQ(a.call("get_current_recording_id").value, nullptr);
  EXPECT_TRUE(a.t.shell->events().empty());

  r = a.call("start_recording", {{"speakerMuted", false}});
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("micMuted"), std::string::npos);
  core::json ctx = {{"eventId", "e1"}, {"eventTitle", ""}, {"startTime", 1}, {"endTime", 2}};
  r = a.call("start_recording", {{"micMuted", false}, {"speakerMuted", false}, {"meetingContext", ctx}});
  EXPECT_NE(r.error.find("missing field `attendees`"), std::string::npos) << r.error;
  r = a.call("start_recording", {{"micMuted", false}, {"speakerMuted", false}, {"meetingContext", core::json::array({1, 2})}});
  EXPECT_NE(r.error.find("expected struct MeetingContext with 6 elements"), std::string::npos) << r.error;
  ctx["attendees"] = {"a@x", "b@x"};
  ctx["startTime"] = 1.0;
  EXPECT_FALSE(a.call("start_recording", {{"micMuted", false}, {"speakerMuted", false}, {"meetingContext", ctx}}).ok);
  EXPECT_EQ(a.row_count(), 0u);

  ctx["startTime"] = 1;
  r = a.call("start_recording", {{"micMuted", false}, {"speakerMuted", false}, {"meetingContext", ctx}});
  ASSERT_TRUE(r.ok) << r.error;
  auto stored = a.row(r.value.get<std::string>());
  ASSERT_TRUE(stored);
  const auto& row = *stored;
  EXPECT_EQ(row.title, "");
  EXPECT_EQ(row.event_attendees, "[\"a@x\",\"b@x\"]");
  EXPECT_EQ(row.meeting_url, std::nullopt);
  EXPECT_EQ(row.event_start_time, 1);
  const std::string first = r.value;
  ASSERT_TRUE(a.call("stop_recording").ok);
  // A start in the second of an existing recording gets the next second's id; that row stays.
  EXPECT_EQ(a.row(first)->title, "");
  const auto taken = recorder::recording_id_at(core::time::now());  // may be `first` itself
  a.sql("INSERT OR IGNORE INTO recordings (id, created_at, visited_at, title) VALUES ('" + taken +
        "', '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00', 'earlier')");
  a.sql("UPDATE recordings SET title = 'earlier' WHERE id = '" + taken + "'");
  r = a.call("start_recording", start_args());
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_NE(r.value, taken);
  EXPECT_GT(r.value.get<std::string>(), taken);
  EXPECT_EQ(a.row(taken)->title, "earlier");
  ASSERT_TRUE(a.call("stop_recording").ok);
  EXPECT_TRUE(a.finished_row(r.value.get<std::string>())->record_end);
}

// A start that could record nothing, or keep nothing, fails with its reason and leaves no row, no
// folder and no session behind.
TEST(RecordingCommands, StartWithoutSoundServerOrWritableFolderFails) {
  struct Case {
    const char* name;
    bool sound_server;
    bool folder_writable;
    std::string error;
  };
  const Case cases[] = {
      {"no sound server", false, true, "Failed to start recording: no sound server is reachable (PulseAudio: no connection to the sound server)"},
      {"recordings folder is a file", true, false, "Failed to create recording: the recording folder cannot be written: cannot create "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A server address where nothing listens, for the whole case: the host connects again on use.
    struct Unreachable {
      explicit Unreachable(bool on) : on(on) {
        if (on) setenv("PULSE_SERVER", "unix:/nonexistent/ostrel-test/native", 1);
      }
      ~Unreachable() {
        if (on) unsetenv("PULSE_SERVER");
      }
      bool on;
    } unreachable(!c.sound_server);
    RecordingApp a(c.sound_server ? std::shared_ptr<Host>(studio()) : make_pulse_host());
    const auto recordings = a.t.app_data() / "recordings";
    if (!c.folder_writable) {
      std::filesystem::remove_all(recordings);
      std::filesystem::create_directories(a.t.app_data());
      std::ofstream(recordings) << "not a folder";
      ASSERT_TRUE(std::filesystem::is_regular_file(recordings));
    }
    auto r = a.call("start_recording", start_args());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error.substr(0, c.error.size()), c.error) << r.error;
    EXPECT_EQ(a.row_count(), 0u);
    EXPECT_EQ(a.call("get_recording_status").value["is_recording"], false);
    EXPECT_EQ(a.t.shell->count("recording-started"), 0);
    if (c.folder_writable) {
      EXPECT_TRUE(!std::filesystem::exists(recordings) || std::filesystem::is_empty(recordings));
    } else {
      // Once the folder can be written the next start records.
      std::filesystem::remove(recordings);
      r = a.call("start_recording", start_args());
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_TRUE(std::filesystem::is_directory(a.folder(r.value)));
      EXPECT_TRUE(a.call("stop_recording").ok);
    }
  }
}

// Without an app data folder there is no recording folder: the start is refused before anything
// exists, and nothing is written below the working folder, where no row or clean-up would find it.
TEST(RecordingCommands, StartWithoutAppDataFolderIsRefusedAndWritesNothing) {
  RecordingApp a(studio());
  auto broken = core::App::create({a.t.rt, a.t.shell, []() -> std::filesystem::path { throw core::Error("no home"); }});
  testsupport::TempDir wd;
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(wd.path());
  std::string error;
  try {
    a.t.rt->block_on(recorder::start(a.t.app->try_state<state::StateMutex>(), a.db, broken, {}));
  } catch (const core::Error& e) {
    error = e.what();
  }
  std::filesystem::current_path(old);
  EXPECT_EQ(error, "Failed to create recording: the recording folder cannot be written: Failed to get app data dir: no home");
  EXPECT_TRUE(std::filesystem::is_empty(wd.path()));
  EXPECT_EQ(a.row_count(), 0u);
  EXPECT_EQ(a.call("get_recording_status").value["is_recording"], false);
}

TEST(RecordingCommands, IdleAndSmallCommands) {
  RecordingApp a(studio());
  EXPECT_EQ(a.call("get_recording_status").value,
            (core::json{{"is_recording", false}, {"is_paused", false}, {"session_id", nullptr}}));
  ASSERT_TRUE(a.call("stop_recording").ok);
  EXPECT_EQ(a.t.shell->event_names(), (std::vector<std::string>{"force-status-update"}));
  ASSERT_TRUE(a.call("pause_recording").ok);
  // While nothing holds the state, the status is answered inside the call, on the caller's thread.
  std::optional<dispatch::Reply> at_once;
  a.d.dispatch({"get_recording_status", core::json::object(), "main", [&](dispatch::Reply r) { at_once = r; }});
  ASSERT_TRUE(at_once.has_value());
  EXPECT_EQ(at_once->value, (core::json{{"is_recording", false}, {"is_paused", true}, {"session_id", nullptr}}));
  ASSERT_TRUE(a.call("set_mic_muted", {{"muted", true}}).ok);
  EXPECT_EQ(a.call("get_mic_muted").value, true);
  EXPECT_EQ(a.t.shell->count("mic-muted-changed"), 0);
  EXPECT_TRUE(a.call("set_window_manually_shown", {{"manuallyShown", true}}).ok);

  EXPECT_EQ(a.call("get_sample_rate").value, 16000);
  EXPECT_EQ(a.call("set_sample_rate", {{"rate", 44101}}).error,
            "Invalid sample rate: 44101. Valid rates: [16000, 22050, 44100, 48000]");
  ASSERT_TRUE(a.call("set_sample_rate", {{"rate", 44100}}).ok);
  EXPECT_EQ(a.call("get_sample_rate").value, 44100);
  a.t.app->stores().open()->set("audio_sample_rate", "48000");
  EXPECT_EQ(a.call("get_sample_rate").value, 16000);
  EXPECT_FALSE(a.call("set_sample_rate", {{"rate", -1}}).ok);

  // A held state mutex: the status answers idle after 500 ms, pause fails after 5 s.
  auto st = a.t.app->try_state<state::StateMutex>();
  auto g = st->lock_blocking();
  auto t0 = steady_clock::now();
  std::promise<dispatch::Reply> waited;
  std::atomic<bool> answered{false};
  a.d.dispatch({"get_recording_status", core::json::object(), "main", [&](dispatch::Reply r) {
                  answered = true;
                  waited.set_value(r);
                }});
  EXPECT_FALSE(answered.load());
  EXPECT_EQ(waited.get_future().get().value,
            (core::json{{"is_recording", false}, {"is_paused", false}, {"session_id", nullptr}}));
  EXPECT_GE(steady_clock::now() - t0, milliseconds(450));
  t0 = steady_clock::now();
  EXPECT_EQ(a.call("get_current_recording_id").value, nullptr);
  EXPECT_LT(steady_clock::now() - t0, milliseconds(900));
  EXPECT_EQ(a.call("pause_recording").error, "Timeout waiting for state lock");
  g.release();
}

TEST(PermissionCommands, MicrophoneAndSystemAudioOnVirtualDevices) {
  RecordingApp a(studio());
  EXPECT_EQ(a.call("check_microphone_access").value, true);
  EXPECT_TRUE(a.call("request_microphone_access").ok);
  EXPECT_EQ(a.call("check_system_audio_access").value, true);
  EXPECT_TRUE(a.call("request_system_audio_access").ok);
  auto r = a.call("check_accessibility_access");
  EXPECT_TRUE(r.ok && r.value.is_boolean());
  EXPECT_TRUE(a.call("request_accessibility_access").ok);

  RecordingApp none(VirtualHost::create(true));
  EXPECT_EQ(none.call("check_microphone_access").value, false);
  EXPECT_TRUE(none.call("request_microphone_access").ok);
  EXPECT_EQ(none.call("check_system_audio_access").value, false);
  r = none.call("request_system_audio_access");
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("no default output device"), std::string::npos) << r.error;
}

namespace {

// Makes every later thread creation of this process fail with EAGAIN, as when the system refuses
// new threads (every thread of the process gets the filter).
void refuse_new_threads() {
  sock_filter f[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
  };
  sock_fprog prog{static_cast<unsigned short>(std::size(f)), f};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &prog) != 0)
    std::_Exit(3);
}

// A supervisor started just before every new thread is refused: its producer thread cannot start.
// Exits 0 once the supervisor has ended by itself.
[[noreturn]] void supervise_while_threads_are_refused() {
  testsupport::TestApp t;
  auto is_recording = std::make_shared<std::atomic<bool>>(true);
  auto restart = std::make_shared<std::atomic<bool>>(false);
  auto speaker = runtime::channel<std::vector<float>>(8);
  std::promise<void> go;
  auto filtered = go.get_future();
  std::thread supervisor([&] {
    filtered.wait();
    audio::capture::system_audio_supervisor(t.app, is_recording, restart, std::move(speaker.first));
  });
  refuse_new_threads();
  go.set_value();
  supervisor.join();
  std::_Exit(0);
}

}  // namespace

// A tap producer thread the system refuses ends the supervisor alone: the process lives on.
TEST(Recording, RefusedTapProducerThreadEndsOnlyTheSupervisor) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(supervise_while_threads_are_refused(), ::testing::ExitedWithCode(0), "");
}

TEST(Recording, TapFailureRouteChangesAndDeviceLossOnVirtualDevices) {
  auto host = studio();
  host->add_device({.uid = "hp", .name = "Headphones", .input = false, .output = true, .config = {44100, 6, SampleFormat::F32},
                    .source = sine_source(1000, 44100, 0.1f)});
  host->add_device({.uid = "mic2", .name = "USB Mic", .config = {16000, 1, SampleFormat::U16}, .source = constant_source(0.2f)});
  host->fail_tap_at(TapStep::CreateTap, "access denied");
  RecordingApp a(host);
  auto r = a.call("start_recording", start_args());
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_TRUE(a.t.shell->wait_for("system-audio-error", seconds(3)));
  auto err = a.t.shell->events();
  for (auto& e : err)
    if (e.name == "system-audio-error") {
      EXPECT_EQ(e.payload["error"],
                "Failed to record system audio (no PulseAudio monitor source of the default output): access denied");
      EXPECT_EQ(e.payload["action"],
                "Check that the PulseAudio server is running and that the default output has a monitor source "
                "(pactl list sinks short; pactl list sources short)");
    }
  EXPECT_EQ(host->live_taps(), 0u);
  EXPECT_EQ(host->live_streams(), 1u);  // the microphone goes on

  // A new default output restarts system audio on it, with exactly one tap afterwards.
  host->fail_tap_at(std::nullopt);
  host->set_default_output("hp");
  ASSERT_TRUE(a.t.shell->wait_for("system-output-changed", seconds(3)));
  std::this_thread::sleep_for(milliseconds(1500));
  EXPECT_EQ(host->live_taps(), 1u);

  // A new default input is reported and the microphone rebuilt on it.
  host->set_default_input("mic2");
  ASSERT_TRUE(a.t.shell->wait_for("microphone-device-changed", seconds(3)));
  std::this_thread::sleep_for(milliseconds(1500));
  EXPECT_EQ(host->live_streams(), 1u);
  EXPECT_EQ(host->live_taps(), 1u);

  // Unplugging the microphone: the stream error rebuilds the capture on what is left.
  host->remove_device("mic2");
  std::this_thread::sleep_for(milliseconds(1500));
  EXPECT_EQ(a.call("get_recording_status").value["is_recording"], true);
  EXPECT_LE(host->live_streams(), 1u);
  ASSERT_TRUE(a.call("stop_recording").ok);
  EXPECT_TRUE(a.t.shell->wait_for("recording-audio-ready", seconds(1)));
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(host->live_taps(), 0u);
  EXPECT_EQ(host->live_streams(), 0u);
}

// A quit while a start is still storing its row waits for it and then finishes that recording.
TEST(Recording, QuittingDuringAStartFinishesTheNewRecording) {
  RecordingApp a(studio());
  // The ids of this second and the next are taken: the start spends a second or two in progress.
  const auto now = core::time::now();
  for (int i = 0; i < 2; ++i)
    std::filesystem::create_directories(a.folder(recorder::recording_id_at(now + std::chrono::seconds(i))));
  auto start = testsupport::start_command(a.d, "start_recording", start_args());
  std::this_thread::sleep_for(milliseconds(300));
  auto stopper = a.t.app->try_state<shell::RecordingStopper>();
  ASSERT_TRUE(stopper && stopper->stop);
  a.t.rt->block_on([&]() -> runtime::Awaitable<void> { co_await stopper->stop(a.t.app); });
  auto r = start.get();
  ASSERT_TRUE(r.ok) << r.error;
  const std::string id = r.value;
  EXPECT_EQ(a.call("get_current_recording_id").value, nullptr);
  auto row = a.row(id);
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->record_end);
}

TEST(Recording, QuittingWhileRecordingFinishesItFirst) {
  RecordingApp a(studio());
  auto r = a.call("start_recording", start_args());
  ASSERT_TRUE(r.ok) << r.error;
  const std::string id = r.value;
  std::this_thread::sleep_for(milliseconds(600));
  auto stopper = a.t.app->try_state<shell::RecordingStopper>();
  ASSERT_TRUE(stopper && stopper->stop);
  a.t.rt->block_on([&]() -> runtime::Awaitable<void> { co_await stopper->stop(a.t.app); });
  EXPECT_EQ(a.call("get_current_recording_id").value, nullptr);
  auto row = a.row(id);
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->record_end);
  EXPECT_TRUE(std::filesystem::exists(a.folder(id) / "mixed_audio.wav"));
  // With nothing running, quitting stops nothing.
  a.t.shell->clear();
  a.t.rt->block_on([&]() -> runtime::Awaitable<void> { co_await stopper->stop(a.t.app); });
  EXPECT_EQ(a.t.shell->count("recording-stopped"), 0);
}

// One recording with two mutes and a pause around constant microphone input; what its file shows
// outside the edges' allowance goes to `timing` (empty when all lie within it).
static void mute_and_pause_run(std::string& timing) {
  // A constant microphone and silent system audio: the mix is 0.3 where the microphone counts and
  // 0 where it is muted, so the mute edges can be found sample by sample in the file.
  auto h = VirtualHost::create(true);
  h->add_device({.uid = "mic", .name = "Flat Mic", .config = {48000, 1, SampleFormat::F32}, .source = constant_source(0.1f)});
  h->set_default_input("mic");
  h->add_device({.uid = "spk", .name = "Speakers", .input = false, .output = true, .config = {48000, 2, SampleFormat::F32},
                 .source = constant_source(0.0f)});
  h->set_default_output("spk");
  RecordingApp a(h);
  auto r = a.call("start_recording", start_args());
  ASSERT_TRUE(r.ok) << r.error;
  const std::string id = r.value;
  // Each command's moment lies between the instants before and after its call.
  struct Moment {
    steady_clock::time_point before, after;
  };
  auto at = [&](const std::string& command, core::json args) {
    Moment m{steady_clock::now(), {}};
    EXPECT_TRUE(a.call(command, std::move(args)).ok) << command;
    m.after = steady_clock::now();
    return m;
  };
  std::this_thread::sleep_for(milliseconds(1200));
  const auto mute = at("set_mic_muted", {{"muted", true}});
  std::this_thread::sleep_for(milliseconds(430));
  const auto unmute = at("set_mic_muted", {{"muted", false}});
  std::this_thread::sleep_for(milliseconds(270));
  const auto pause = at("pause_recording", core::json::object());
  std::this_thread::sleep_for(milliseconds(350));
  const auto resume = at("resume_recording", core::json::object());
  std::this_thread::sleep_for(milliseconds(310));
  const auto mute2 = at("set_mic_muted", {{"muted", true}});
  std::this_thread::sleep_for(milliseconds(300));
  ASSERT_TRUE(a.call("stop_recording").ok);

  auto f = Wav::read(a.folder(id) / "mixed_audio_f32.wav");
  // After the first half second (the microphone's start), the two longest runs of zeros are the
  // mutes (300 ms and more): input that a loaded machine delivers late leaves shorter gaps, which
  // can still pass 100 ms.
  std::vector<std::pair<std::size_t, std::size_t>> zero_runs;
  for (std::size_t i = 24000; i < f.samples.size();) {
    std::size_t j = i;
    while (j < f.samples.size() && f.samples[j] == 0.0f) ++j;
    if (j - i > 4800) zero_runs.emplace_back(i, j);
    i = j == i ? i + 1 : j;
  }
  ASSERT_GE(zero_runs.size(), 2u);
  std::sort(zero_runs.begin(), zero_runs.end(),
            [](const auto& x, const auto& y) { return x.second - x.first > y.second - y.first; });
  zero_runs.resize(2);
  std::sort(zero_runs.begin(), zero_runs.end());
  EXPECT_NEAR(f.samples[zero_runs[0].first - 1], 0.3f, 1e-6);
  // Each edge falls on the first tick after the mixer sees its command: a length between two
  // edges is off by less than one 20 ms tick, plus the command's delivery and the mixer's wake,
  // which a loaded machine can hold back by a few tens of ms.
  auto ms = [](std::size_t samples) { return samples / 48.0; };
  auto span = [](const Moment& from, const Moment& to, double sign) {
    return duration<double, std::milli>(sign > 0 ? to.after - from.before : to.before - from.after).count();
  };
  const double muted = ms(zero_runs[0].second - zero_runs[0].first);
  // From the unmute to the second mute the file holds the audio before and after the pause.
  const double heard = ms(zero_runs[1].first - zero_runs[0].second);
  const double paused_min = span(pause, resume, -1), paused_max = span(pause, resume, 1);
  auto within = [&](const char* what, double v, double lo, double hi) {
    if (v <= lo || v >= hi)
      timing += std::string(what) + " " + std::to_string(v) + " ms, not within " + std::to_string(lo) + "–" +
                std::to_string(hi) + " ms; ";
  };
  within("muted", muted, span(mute, unmute, -1) - 25, span(mute, unmute, 1) + 25);
  within("heard", heard, span(unmute, mute2, -1) - paused_max - 70, span(unmute, mute2, 1) - paused_min + 70);
}

TEST(Recording, MuteAndPauseTakeEffectWithinATickOnTheWav) {
  std::string timing;
  mute_and_pause_run(timing);
  EXPECT_EQ(timing, "");
}

namespace {

// A session that cannot start: it stays idle whatever it is handed.
struct UnstartableMachine : state::SessionMachine {
  runtime::Awaitable<void> handle(state::SessionEvent) override { co_return; }
  state::SessionState state() const override { return state::SessionState::Idle; }
};

}  // namespace

TEST(RecordingCommands, StartWhoseSessionCannotStartLeavesNoRecording) {
  RecordingApp a(studio(), [](const core::AppHandle&) { return std::make_unique<UnstartableMachine>(); });
  auto r = a.call("start_recording", start_args());
  EXPECT_EQ(r.error, "Failed to start the recording session");
  EXPECT_EQ(a.row_count(), 0u);
  const auto recordings = a.t.app_data() / "recordings";
  EXPECT_TRUE(!std::filesystem::exists(recordings) || std::filesystem::is_empty(recordings));
  EXPECT_EQ(a.call("get_recording_status").value["is_recording"], false);
}

// A recordings folder on a disk that fills up mid-recording.
TEST(Recording, FullDiskReachesThePageAndTheFilesAndRowSayWhatWasKept) {
  RecordingApp a(studio());
  const auto recordings = a.t.app_data() / "recordings";
  std::filesystem::create_directories(recordings);
  if (::mount("tmpfs", recordings.c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "a tmpfs cannot be mounted here: " << std::strerror(errno);
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{recordings.string()};

  auto r = a.call("start_recording", start_args());
  ASSERT_TRUE(r.ok) << r.error;
  const std::string id = r.value;
  // About 3.5 s of both files fill 1 MiB; the page hears of it while the recording runs.
  ASSERT_TRUE(a.t.shell->wait_for("recording-save-failed", seconds(20)));
  core::json failed;
  for (auto& e : a.t.shell->events())
    if (e.name == "recording-save-failed") failed = e.payload;
  EXPECT_EQ(failed["recordingId"], id);
  EXPECT_NE(failed["error"].get<std::string>().find("No space left on device"), std::string::npos) << failed;
  // Saving waits for room; the disk never gets any here.
  EXPECT_EQ(failed["waitingForRoom"], true);
  EXPECT_EQ(a.call("get_recording_status").value["is_recording"], true);
  std::this_thread::sleep_for(milliseconds(1000));

  ASSERT_TRUE(a.call("stop_recording").ok);
  EXPECT_EQ(a.call("get_recording_status").value["is_recording"], false);
  // The files are closed whole with what they kept.
  EXPECT_EQ(a.t.shell->count("recording-save-resumed"), 0);
  EXPECT_EQ(a.t.shell->count("recording-audio-ready"), 1);

  const auto pcm = Wav::read(a.folder(id) / "mixed_audio.wav");
  const auto flt = Wav::read(a.folder(id) / "mixed_audio_f32.wav");
  expect_header_matches_data(pcm, "pcm16");
  expect_header_matches_data(flt, "float");
  ASSERT_GT(pcm.samples.size(), 48000u);
  const double kept = pcm.samples.size() / 48000.0;
  EXPECT_NEAR(failed["savedSeconds"].get<double>(), kept, 1e-9);
  // Both files describe the same whole blocks.
  EXPECT_EQ(flt.samples.size(), pcm.samples.size());
  EXPECT_EQ(pcm.samples.size() % 960, 0u);
  auto row = a.finished_row(id);
  ASSERT_TRUE(row && row->record_end);
  EXPECT_EQ(row->duration, static_cast<std::int64_t>(kept));
  // The kept audio is the recording's own: the microphone's tone.
  EXPECT_GT(testsupport::tone_amplitude(pcm.samples, 440, pcm.samples.size() / 2, 24000), 0.1);
  // The recording's view learns that saving failed, why, and how much of how long was kept.
  auto notice = a.call("get_recording_notice", {{"recordingId", id}});
  ASSERT_TRUE(notice.ok) << notice.error;
  EXPECT_EQ(notice.value["kind"], "save_failed");
  EXPECT_EQ(notice.value["error"], failed["error"]);
  EXPECT_NEAR(notice.value["kept_seconds"].get<double>(), kept, 1e-9);
  EXPECT_GT(notice.value["recorded_seconds"].get<double>(), kept + 0.9);
}

// The system clock set back by an hour during a recording (as the row's start an hour ahead of
// the clock): the length is what the recording lasted, and it ends after it began.
TEST(Recording, ClockSetBackDuringARecordingKeepsItsLength) {
  RecordingApp a(studio());
  auto r = a.call("start_recording", start_args());
  ASSERT_TRUE(r.ok) << r.error;
  const std::string id = r.value;
  const auto ahead = core::time::to_rfc3339(*a.row(id)->record_start + std::chrono::hours(1));
  a.sql("UPDATE recordings SET record_start = '" + ahead + "' WHERE id = '" + id + "'");
  std::this_thread::sleep_for(milliseconds(2500));
  ASSERT_TRUE(a.call("stop_recording").ok);
  auto row = a.finished_row(id);
  ASSERT_TRUE(row && row->record_end && row->duration);
  EXPECT_GE(*row->duration, 2);
  EXPECT_LE(*row->duration, 4);
  EXPECT_GE(*row->record_end, *row->record_start);
  EXPECT_LE(*row->record_end - *row->record_start, seconds(4));
  EXPECT_EQ(a.call("get_recording_notice", {{"recordingId", id}}).value, nullptr);
}

// The child of the tests below: records until it is killed, telling its folder and recording id
// OSTREL_CRASH_AFTER_MS (default 2500) after its start. Runs only when one of them starts it.
TEST(RecordingCrash, DISABLED_RecordsUntilKilled) {
  const char* ready = std::getenv("OSTREL_CRASH_READY");
  if (!ready) GTEST_SKIP();
  const char* after = std::getenv("OSTREL_CRASH_AFTER_MS");
  RecordingApp a(studio());
  auto r = a.call("start_recording", start_args());
  ASSERT_TRUE(r.ok) << r.error;
  std::this_thread::sleep_for(milliseconds(after ? std::atoi(after) : 2500));
  {
    std::ofstream(std::string(ready) + ".tmp") << a.t.dir.path().string() << "\n" << r.value.get<std::string>() << "\n";
  }
  std::filesystem::rename(std::string(ready) + ".tmp", ready);
  // With OSTREL_CRASH_STOP_AFTER_MS it stops the recording that much later and tells its row's
  // duration and the samples its file holds.
  if (const char* stop_after = std::getenv("OSTREL_CRASH_STOP_AFTER_MS")) {
    std::this_thread::sleep_for(milliseconds(std::atoi(stop_after)));
    const std::string id = r.value;
    EXPECT_TRUE(a.call("stop_recording").ok);
    auto row = a.finished_row(id);
    const auto samples = Wav::read(a.folder(id) / "mixed_audio.wav").samples.size();
    std::ofstream(std::string(ready) + ".stopped.tmp") << (row && row->duration ? *row->duration : -1) << "\n"
                                                       << samples << "\n";
    std::filesystem::rename(std::string(ready) + ".stopped.tmp", std::string(ready) + ".stopped");
  }
  for (;;) std::this_thread::sleep_for(seconds(1));
}

namespace {

// A recording child killed `after_ms` after its start, plus `before_kill`; its folders and id.
struct Killed {
  std::string dir, id;
  core::time::Nanos at;
};

Killed record_and_kill(const testsupport::TempDir& base, int after_ms, milliseconds before_kill,
                       std::function<void(pid_t)> meanwhile = {}, std::vector<std::string> extra_env = {}) {
  const auto ready = base.path() / "ready";
  const std::string filter = "--gtest_filter=RecordingCrash.DISABLED_RecordsUntilKilled";
  std::vector<std::string> args = {"/proc/self/exe", filter, "--gtest_also_run_disabled_tests"};
  std::vector<std::string> env = {"TMPDIR=" + base.path().string(), "OSTREL_CRASH_READY=" + ready.string(),
                                  "OSTREL_CRASH_AFTER_MS=" + std::to_string(after_ms), "PATH=/usr/bin:/bin"};
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> argv, envp;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  pid_t child = -1;
  Killed k;
  EXPECT_EQ(posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data()), 0);
  if (child <= 0) return k;
  for (int i = 0; i < 3000 && !std::filesystem::exists(ready); ++i) std::this_thread::sleep_for(milliseconds(10));
  if (meanwhile) meanwhile(child);
  std::this_thread::sleep_for(before_kill);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  k.at = core::time::now();
  EXPECT_TRUE(std::filesystem::exists(ready)) << "the recording child did not start";
  std::ifstream in(ready);
  std::getline(in, k.dir);
  std::getline(in, k.id);
  return k;
}

// The next start of the program on the folders a killed child left.
std::unique_ptr<RecordingApp> next_start(const Killed& k) {
  return std::make_unique<RecordingApp>(studio(), RecordingApp::audio_machine, [&](const testsupport::TestApp& t) {
    for (const char* folder : {"appdata", "db"})
      std::filesystem::copy(std::filesystem::path(k.dir) / folder, t.dir.path() / folder,
                            std::filesystem::copy_options::recursive);
  });
}

}  // namespace

// A recording whose process was killed: the next start mends its WAV headers and finishes its row.
TEST(RecordingCrash, NextStartFinishesARecordingLeftByAKill) {
  testsupport::TempDir base;
  // Killed between two flushes of its files, most likely, and in any case without a stop.
  const auto k = record_and_kill(base, 2500, milliseconds(300));
  ASSERT_FALSE(k.id.empty());
  const std::string& id = k.id;
  const auto killed_at = k.at;

  testsupport::LogCapture logs("ostrel");
  auto app = next_start(k);
  auto& a = *app;
  auto row = a.row(id);
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->record_end);
  const auto pcm = Wav::read(a.folder(id) / "mixed_audio.wav");
  const auto flt = Wav::read(a.folder(id) / "mixed_audio_f32.wav");
  expect_header_matches_data(pcm, "pcm16");
  expect_header_matches_data(flt, "float");
  EXPECT_GT(pcm.samples.size(), 48000u * 2);
  // Both files end on the same whole block.
  EXPECT_EQ(flt.samples.size(), pcm.samples.size());
  EXPECT_EQ(pcm.samples.size() % 960, 0u);
  EXPECT_EQ(row->duration, static_cast<std::int64_t>(pcm.samples.size() / 48000));
  // It ended with its last audio, not when the program was started again.
  const auto kept = duration_cast<nanoseconds>(duration<double>(pcm.samples.size() / 48000.0));
  EXPECT_GE(*row->record_end, *row->record_start + kept);
  EXPECT_LE(*row->record_end, killed_at);
  auto notice = a.call("get_recording_notice", {{"recordingId", id}});
  EXPECT_EQ(notice.value, (core::json{{"kind", "recovered"}, {"error", nullptr},
                                      {"kept_seconds", pcm.samples.size() / 48000.0}, {"recorded_seconds", nullptr}}));
  EXPECT_EQ(row->audio_path, (a.folder(id) / "mixed_audio.wav").string());
  EXPECT_TRUE(logs.contains("Recording " + id + " was interrupted")) << "the recovery is not logged";
  // Finished once: a later start leaves it as it is.
  EXPECT_EQ(a.call("get_recording", {{"id", id}}).value["duration"], row->duration);
}

// Killed before the first write of its files: they hold no audio, and the recording says so
// everywhere the user meets it, once the next start has finished it.
TEST(RecordingCrash, KilledBeforeItsFirstWriteKeepsNothingAndSaysSo) {
  testsupport::TempDir base;
  const auto k = record_and_kill(base, 0, milliseconds(0));
  ASSERT_FALSE(k.id.empty());
  const auto folder = std::filesystem::path(k.dir) / "appdata" / "recordings" / k.id;
  for (const char* name : {"mixed_audio.wav", "mixed_audio_f32.wav"}) {
    ASSERT_TRUE(std::filesystem::exists(folder / name)) << name;
    ASSERT_LE(std::filesystem::file_size(folder / name), 68u) << name << ": written before the kill";
  }
  auto app = next_start(k);
  auto& a = *app;
  auto row = a.row(k.id);
  ASSERT_TRUE(row && row->record_end);
  EXPECT_EQ(row->duration, 0);
  EXPECT_EQ(row->audio_path, std::nullopt);
  EXPECT_EQ(*row->record_end, *row->record_start);
  EXPECT_EQ(a.call("check_recording_ready", {{"recordingId", k.id}}).value, false);
  EXPECT_EQ(a.call("audio_exist", {{"sessionId", k.id}}).value, false);
  EXPECT_EQ(a.call("get_recording_audio_path", {{"recordingId", k.id}}).value, nullptr);
  EXPECT_EQ(a.call("get_recording_notice", {{"recordingId", k.id}}).value,
            (core::json{{"kind", "recovered"}, {"error", nullptr}, {"kept_seconds", 0.0}, {"recorded_seconds", nullptr}}));
  // The page's discovery did not put a path back.
  EXPECT_EQ(a.row(k.id)->audio_path, std::nullopt);
}

// The recording's folder removed while it records: the finished row tells of the audio left on
// disk (here none, so no audio path), never of audio that is gone.
TEST(Recording, FolderRemovedDuringTheRecordingLeavesARowWithoutAudio) {
  RecordingApp a(studio());
  auto r = a.call("start_recording", start_args());
  ASSERT_TRUE(r.ok) << r.error;
  const std::string id = r.value;
  std::this_thread::sleep_for(milliseconds(1500));
  std::filesystem::remove_all(a.folder(id));
  std::this_thread::sleep_for(milliseconds(700));
  ASSERT_TRUE(a.call("stop_recording").ok);
  auto row = a.finished_row(id);
  ASSERT_TRUE(row && row->record_end);
  // Whatever the save task left after the removal is what the row tells of.
  const auto kept = recorder::kept_audio(a.folder(id));
  EXPECT_EQ(row->duration, static_cast<std::int64_t>(kept.seconds()));
  EXPECT_EQ(row->audio_path.has_value(), !kept.empty());
  EXPECT_EQ(a.call("check_recording_ready", {{"recordingId", id}}).value, !kept.empty());
  if (kept.empty()) {
    EXPECT_EQ(row->audio_path, std::nullopt);
    EXPECT_EQ(a.call("get_recording_audio_path", {{"recordingId", id}}).value, nullptr);
    // The stop task stores the notice just after the row.
    dispatch::Reply notice;
    EXPECT_TRUE(testsupport::eventually(
        [&] { return (notice = a.call("get_recording_notice", {{"recordingId", id}})).ok && notice.value.is_object(); },
        seconds(5)))
        << notice.error << notice.value;
    EXPECT_EQ(notice.value["kept_seconds"], 0.0);
  }
}

// A recording whose program could not run for a while (stopped by a signal): its length is the
// audio its files hold, not the time from its start to its stop.
TEST(RecordingCrash, ARecordingThatCouldNotRunLastsAsLongAsItsAudio) {
  testsupport::TempDir base;
  const auto stopped = base.path() / "ready.stopped";
  const auto k = record_and_kill(
      base, 1000, milliseconds(0),
      [&](pid_t child) {
        ::kill(child, SIGSTOP);
        std::this_thread::sleep_for(seconds(4));
        ::kill(child, SIGCONT);
        for (int i = 0; i < 1500 && !std::filesystem::exists(stopped); ++i)
          std::this_thread::sleep_for(milliseconds(10));
      },
      {"OSTREL_CRASH_STOP_AFTER_MS=1500"});
  ASSERT_FALSE(k.id.empty());
  ASSERT_TRUE(std::filesystem::exists(stopped)) << "the child did not stop its recording";
  std::int64_t duration = -2;
  std::size_t samples = 0;
  std::ifstream(stopped) >> duration >> samples;
  EXPECT_EQ(duration, static_cast<std::int64_t>(samples / 48000)) << samples << " samples";
}

// The row's audio path names a file that exists, or none. With "keep audio files" off it names
// none while the files wait for their removal (the page still finds them meanwhile) and none once
// they are gone; with them kept, "mixed_audio.wav" deleted by hand leaves the row naming the float
// file, which still holds the audio, and both deleted leave it naming none.
TEST(Recording, TheRowsAudioPathNamesAFileThatExistsOrNone) {
  RecordingApp a(studio());
  auto record = [&] {
    auto r = a.call("start_recording", start_args());
    EXPECT_TRUE(r.ok) << r.error;
    std::this_thread::sleep_for(milliseconds(1200));
    EXPECT_TRUE(a.call("stop_recording").ok);
    EXPECT_TRUE(a.finished_row(r.value));
    return r.value;
  };
  auto stored = [&](const std::string& id) { return a.call("get_recording", {{"id", id}}).value["audio_path"]; };
  auto found = [&](const std::string& id) { return a.call("get_recording_audio_path", {{"recordingId", id}}).value; };

  ASSERT_TRUE(a.call("set_keep_audio_files", {{"enabled", false}}).ok);
  const auto going = record();
  const auto pcm = core::paths::path_text(a.folder(going) / "mixed_audio.wav");
  EXPECT_EQ(found(going), pcm) << "the files are there until their removal";
  EXPECT_EQ(stored(going), nullptr);
  EXPECT_EQ(a.row(going)->audio_path, std::nullopt);
  ASSERT_TRUE(testsupport::eventually([&] { return !std::filesystem::exists(a.folder(going) / "mixed_audio.wav"); }, seconds(15)));
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(found(going), nullptr);
  EXPECT_EQ(stored(going), nullptr);
  EXPECT_EQ(a.row(going)->audio_path, std::nullopt);

  ASSERT_TRUE(a.call("set_keep_audio_files", {{"enabled", true}}).ok);
  std::this_thread::sleep_for(milliseconds(1000));  // the next second's id
  const auto kept = record();
  ASSERT_EQ(a.row(kept)->audio_path, core::paths::path_text(a.folder(kept) / "mixed_audio.wav"));
  std::filesystem::remove(a.folder(kept) / "mixed_audio.wav");
  const auto f32 = core::paths::path_text(a.folder(kept) / "mixed_audio_f32.wav");
  EXPECT_EQ(stored(kept), f32);
  EXPECT_EQ(a.row(kept)->audio_path, f32);
  EXPECT_EQ(found(kept), f32);
  std::filesystem::remove(a.folder(kept) / "mixed_audio_f32.wav");
  EXPECT_EQ(stored(kept), nullptr);
  EXPECT_EQ(a.row(kept)->audio_path, std::nullopt);
}
