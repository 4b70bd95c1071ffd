// The road of one recording on virtual devices: the session machine's handling table, start to
// stop through the dispatcher with the WAV files it leaves, pause, mute, a missing microphone, and
// the recording control commands.
#include "audio/fsm/session.h"
#include "shell/exit.h"
#include "audio/platform/virtual_host.h"
#include "commands/recording/recording_commands.h"
#include "recording_fixture.h"

#include <gtest/gtest.h>

// Virtual devices are described with designated initializers that leave the other fields at their
// defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <charconv>
#include <thread>

using namespace audio::platform;
using namespace std::chrono;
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

TEST(SessionMachine, HandlingTable) {
  auto host = studio();
  set_default_host(host);
  testsupport::TestApp t;
  audio::fsm::AudioSessionMachine m(t.app);
  using namespace audio::fsm;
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

TEST(Recording, StartToStopLeavesBothWavFiles) {
  RecordingApp a(studio());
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
  EXPECT_LE(levels, 30);
  for (auto& e : a.t.shell->events())
    if (e.name == "audio-levels") {
      EXPECT_GE(e.payload["elapsedSec"].get<double>(), 0.0);
      EXPECT_LT(e.payload["mic"].get<double>(), 1.0);
      // Each level is written in the shortest form of its 32-bit value, not as a widened double.
      for (const char* key : {"mic", "speaker", "elapsedSec"}) {
        const std::string text = e.payload[key].dump();
        char buf[32];
        const float f = static_cast<float>(e.payload[key].get<double>());
        const std::string shortest(buf, std::to_chars(buf, buf + sizeof buf, f).ptr);
        // JSON writes an integral value with ".0" ("0.0" for silence).
        EXPECT_TRUE(text == shortest || text == shortest + ".0") << key << ": " << text;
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
  // Both sources are in the mix: the microphone at three times its level, system audio levelled.
  const std::size_t mid = 48000;
  EXPECT_NEAR(testsupport::tone_amplitude(f.samples, 440, mid, 24000), 0.3, 0.05);
  EXPECT_GT(testsupport::tone_amplitude(f.samples, 1000, mid, 24000), 0.05);
  EXPECT_LT(testsupport::tone_amplitude(f.samples, 700, mid, 24000), 0.01);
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
  const auto taken = commands::recording::recording_id_at(core::time::now());  // may be `first` itself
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

TEST(RecordingCommands, IdleAndSmallCommands) {
  RecordingApp a(studio());
  EXPECT_EQ(a.call("get_recording_status").value,
            (core::json{{"is_recording", false}, {"is_paused", false}, {"session_id", nullptr}}));
  ASSERT_TRUE(a.call("stop_recording").ok);
  EXPECT_EQ(a.t.shell->event_names(), (std::vector<std::string>{"force-status-update"}));
  ASSERT_TRUE(a.call("pause_recording").ok);
  EXPECT_EQ(a.call("get_recording_status").value["is_paused"], true);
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
  const auto t0 = steady_clock::now();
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
      EXPECT_EQ(e.payload["error"], "Failed to create process tap (Screen Recording permission required): access denied");
      EXPECT_EQ(e.payload["action"],
                "Check System Audio Recording permission in System Settings → Privacy & Security → Screen & System Audio "
                "Recording");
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
    std::filesystem::create_directories(a.folder(commands::recording::recording_id_at(now + std::chrono::seconds(i))));
  auto p = std::make_shared<std::promise<dispatch::Reply>>();
  a.d.dispatch_or_reject({"start_recording", start_args(), "main", [p](dispatch::Reply r) { p->set_value(r); }});
  std::this_thread::sleep_for(milliseconds(300));
  auto stopper = a.t.app->try_state<shell::RecordingStopper>();
  ASSERT_TRUE(stopper && stopper->stop);
  a.t.rt->block_on([&]() -> runtime::Awaitable<void> { co_await stopper->stop(a.t.app); });
  auto r = p->get_future().get();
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
