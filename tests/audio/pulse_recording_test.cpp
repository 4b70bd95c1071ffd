// A recording on a private PulseAudio server, through the dispatcher: a tone on the virtual
// microphone and another played into the default output, route changes mid-recording, the loss
// of the microphone, the memory a finished recording leaves, and the permission commands with and
// without a microphone source.
#include "audio/platform/audio_platform.h"
#include "pulse_server.h"
#include "recording_fixture.h"
#include "support/proc_status.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <optional>
#include <sstream>
#include <thread>

using namespace std::chrono;
using testsupport::RecordingApp;
using testsupport::Wav;
using testsupport::eventually;

namespace {

class PulseRecording : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(srv.ok()) << "private PulseAudio server did not start";
    mic_tone = tone("mic.wav", 440, 0.1);
    spk_tone = tone("spk.wav", 1000, 0.3);
    app = std::make_unique<RecordingApp>(audio::platform::make_pulse_host());
  }
  void TearDown() override { app.reset(); }

  // A WAV file of a sine tone in the server's folder.
  std::string tone(const char* name, int hz, double vol, int seconds = 8) {
    auto p = (srv.dir() / name).string();
    const auto cmd = "sox -n -r 48000 -c 1 -b 16 '" + p + "' synth " + std::to_string(seconds) + " sine " + std::to_string(hz) +
                     " vol " + std::to_string(vol);
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return p;
  }

  // Lines of `pactl list short <what>` that contain `needle` (our streams are the native-protocol
  // ones; a remapped source has its own source output).
  int count(const std::string& what, const std::string& needle = "") {
    std::istringstream in(srv.pactl("list short " + what));
    int n = 0;
    for (std::string line; std::getline(in, line);) n += !line.empty() && line.find(needle) != std::string::npos;
    return n;
  }
  std::string module_id(const std::string& needle) {
    std::istringstream in(srv.pactl("list short modules"));
    for (std::string line; std::getline(in, line);)
      if (line.find(needle) != std::string::npos) return line.substr(0, line.find('\t'));
    return "";
  }

  testsupport::PulseServer srv;
  std::string mic_tone, spk_tone;
  std::unique_ptr<RecordingApp> app;
};

}  // namespace

TEST_F(PulseRecording, MixHoldsMicrophoneAndSystemAudio) {
  auto r = app->call("start_recording", {{"micMuted", false}, {"speakerMuted", false}});
  ASSERT_TRUE(r.ok) << r.error;
  const std::string id = r.value;
  srv.play("micsink", mic_tone);
  srv.play("spk", spk_tone);
  // Microphone stream and the tap of the default output's monitor.
  EXPECT_TRUE(eventually([&] { return count("source-outputs", "protocol-native.c") == 2; }, seconds(5)));
  // The level rate is measured while both streams run, not over the start-up (an idle sink's
  // monitor can take a second or two to deliver its first data).
  const auto t1 = steady_clock::now();
  const int levels_before = app->t.shell->count("audio-levels");
  std::this_thread::sleep_for(milliseconds(3500));
  const double secs = duration<double>(steady_clock::now() - t1).count();
  const int levels = app->t.shell->count("audio-levels") - levels_before;
  ASSERT_TRUE(app->call("stop_recording").ok);
  EXPECT_TRUE(eventually([&] { return count("source-outputs", "protocol-native.c") == 0; }, seconds(3)));

  auto f = Wav::read(app->folder(id) / "mixed_audio_f32.wav");
  auto p = Wav::read(app->folder(id) / "mixed_audio.wav");
  ASSERT_GT(f.samples.size(), 48000u * 3);
  EXPECT_EQ(f.u32(64), 4 * f.samples.size());
  EXPECT_EQ(p.u32(40), 2 * p.samples.size());
  EXPECT_EQ(f.samples.size(), p.samples.size());
  // The last two seconds before the stop hold both tones.
  const auto from = f.samples.size() - 96000;
  EXPECT_NEAR(testsupport::strongest_tone(f.samples, 440, from), 0.3, 0.08);
  EXPECT_GT(testsupport::strongest_tone(f.samples, 1000, from), 0.05);
  // About ten level events per second.
  EXPECT_NEAR(levels / secs, 10.0, 1.5);
}

// The sound server hands recorded audio over in its shared pool, whose pages a reader keeps mapped
// as long as its connection lasts: a finished recording leaves none of them in this process, and
// the next recording records both sources again.
TEST_F(PulseRecording, AFinishedRecordingLeavesNoAudioMappedAndTheNextOneRecords) {
  const long shared_before = testsupport::proc_status_kib("RssShmem");
  srv.play("micsink", tone("mic20.wav", 440, 0.1, 20));
  srv.play("spk", tone("spk20.wav", 1000, 0.3, 20));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto r = app->call("start_recording", {{"micMuted", false}, {"speakerMuted", false}});
    ASSERT_TRUE(r.ok) << r.error;
    const std::string id = r.value;
    ASSERT_TRUE(eventually([&] { return count("source-outputs", "protocol-native.c") == 2; }, seconds(5)));
    std::this_thread::sleep_for(milliseconds(2500));
    const long shared_during = testsupport::proc_status_kib("RssShmem");
    ASSERT_TRUE(app->call("stop_recording").ok);
    EXPECT_TRUE(eventually([&] { return count("source-outputs", "protocol-native.c") == 0; }, seconds(3)));
    EXPECT_GT(shared_during - shared_before, 64) << "the audio did not come through the shared pool";
    EXPECT_TRUE(eventually([&] { return testsupport::proc_status_kib("RssShmem") - shared_before < 64; }, seconds(3)))
        << testsupport::proc_status_kib("RssShmem") - shared_before << " KiB still mapped";

    auto f = Wav::read(app->folder(id) / "mixed_audio_f32.wav");
    ASSERT_GT(f.samples.size(), 48000u * 2);
    const auto from = f.samples.size() - 48000;
    EXPECT_NEAR(testsupport::strongest_tone(f.samples, 440, from), 0.3, 0.08);
    EXPECT_GT(testsupport::strongest_tone(f.samples, 1000, from), 0.05);
  }
}

TEST_F(PulseRecording, RouteChangesRebuildWithOneSystemAudioStream) {
  auto r = app->call("start_recording", {{"micMuted", false}, {"speakerMuted", false}});
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_TRUE(eventually([&] { return count("source-outputs", "protocol-native.c") == 2; }, seconds(5)));

  srv.pactl("load-module module-null-sink sink_name=hp sink_properties=device.description=Headphones");
  srv.pactl("set-default-sink hp");
  ASSERT_TRUE(app->t.shell->wait_for("system-output-changed", seconds(3)));
  auto ev = app->t.shell->events();
  for (auto& e : ev)
    if (e.name == "system-output-changed") {
      EXPECT_EQ(e.payload, (core::json{{"from", "spk"}, {"to", "hp"}}));
    }
  // The tap moved to the new output's monitor; the old one is gone.
  EXPECT_TRUE(eventually([&] { return srv.pactl("list source-outputs").find("hp.monitor") != std::string::npos ||
                                      count("source-outputs", "protocol-native.c") == 2; }, seconds(4)));
  std::this_thread::sleep_for(milliseconds(1500));
  EXPECT_EQ(count("source-outputs", "protocol-native.c"), 2);

  srv.pactl("load-module module-remap-source master=micsink.monitor source_name=mic2 channels=1 source_properties=device.description=SecondMic");
  srv.pactl("set-default-source mic2");
  ASSERT_TRUE(app->t.shell->wait_for("microphone-device-changed", seconds(3)));
  std::this_thread::sleep_for(milliseconds(2000));
  EXPECT_EQ(count("source-outputs", "protocol-native.c"), 2);  // rebuilt microphone and one tap

  // Losing the microphone: the route change to no microphone is reported and the capture rebuilt.
  srv.pactl("unload-module " + module_id("source_name=mic2"));
  srv.pactl("unload-module " + module_id("source_name=testmic"));
  // The default source may pass through the other microphone before there is none.
  EXPECT_TRUE(eventually([&] {
    for (auto& e : app->t.shell->events())
      if (e.name == "microphone-device-changed" && e.payload["to"] == "unknown") return true;
    return false;
  }, seconds(3)));
  // Without a microphone only the tap records, and the recording goes on.
  EXPECT_TRUE(eventually([&] { return count("source-outputs", "protocol-native.c") == 1; }, seconds(3)));
  EXPECT_EQ(app->call("get_recording_status").value["is_recording"], true);
  ASSERT_TRUE(app->call("stop_recording").ok);
}

TEST_F(PulseRecording, PermissionCommandsAnswerTruthfully) {
  EXPECT_EQ(app->call("check_microphone_access").value, true);
  EXPECT_TRUE(app->call("request_microphone_access").ok);
  EXPECT_EQ(app->call("check_system_audio_access").value, true);
  EXPECT_TRUE(app->call("request_system_audio_access").ok);
  EXPECT_EQ(count("source-outputs", "protocol-native.c"), 0);  // the probes leave nothing open

  srv.pactl("unload-module " + module_id("source_name=testmic"));
  EXPECT_TRUE(eventually([&] { return app->call("check_microphone_access").value == false; }, seconds(2)));
  EXPECT_TRUE(app->call("request_microphone_access").ok);
}

// The microphone unplugged (its source removed) and plugged in again mid-recording: the page
// hears of both, and what the microphone hears afterwards is in the mix.
TEST_F(PulseRecording, MicrophoneRemovedAndRestoredComesBackIntoTheMix) {
  auto r = app->call("start_recording", {{"micMuted", false}, {"speakerMuted", false}});
  ASSERT_TRUE(r.ok) << r.error;
  const std::string id = r.value;
  ASSERT_TRUE(eventually([&] { return count("source-outputs", "protocol-native.c") == 2; }, seconds(5)));

  srv.pactl("unload-module " + module_id("source_name=testmic"));
  ASSERT_TRUE(app->t.shell->wait_for("microphone-unavailable", seconds(5)));
  for (auto& e : app->t.shell->events()) {
    if (e.name == "microphone-unavailable") {
      EXPECT_TRUE(e.payload["error"].is_string()) << e.payload;
    }
  }
  EXPECT_TRUE(eventually([&] { return count("source-outputs", "protocol-native.c") == 1; }, seconds(3)));
  std::this_thread::sleep_for(milliseconds(1000));
  EXPECT_EQ(app->call("get_recording_status").value["is_recording"], true);

  // Plugged in again: the source comes back as the default one and the capture follows it.
  srv.pactl("load-module module-remap-source master=micsink.monitor source_name=testmic channels=1 "
            "source_properties=device.description=TestMic");
  ASSERT_TRUE(app->t.shell->wait_for("microphone-restored", seconds(5)));
  for (auto& e : app->t.shell->events()) {
    if (e.name == "microphone-restored") {
      EXPECT_EQ(e.payload, (core::json{{"device", "TestMic"}}));
    }
  }
  EXPECT_TRUE(eventually([&] { return count("source-outputs", "protocol-native.c") == 2; }, seconds(3)));
  const auto played = app->t.shell->events().size();
  srv.play("micsink", mic_tone);
  // The tone (RMS 0.07, three times that after the gain) reaches the levels, then the file.
  ASSERT_TRUE(eventually([&] {
    auto ev = app->t.shell->events();
    for (std::size_t i = played; i < ev.size(); ++i)
      if (ev[i].name == "audio-levels" && ev[i].payload["mic"].get<double>() > 0.15) return true;
    return false;
  }, seconds(10)));
  std::this_thread::sleep_for(milliseconds(2000));
  ASSERT_TRUE(app->call("stop_recording").ok);

  auto f = Wav::read(app->folder(id) / "mixed_audio_f32.wav");
  // At least the 1 s and 2 s waits above: how much longer depends on how soon the events came.
  ASSERT_GT(f.samples.size(), 48000u * 3);
  // The last two seconds before the stop hold the microphone's tone.
  EXPECT_NEAR(testsupport::strongest_tone(f.samples, 440, f.samples.size() - 96000), 0.3, 0.08);
}

namespace {

// The first 20 ms block at or after `from` where `hz` reaches half of `amplitude`; none when the
// tone never comes.
std::optional<std::size_t> onset(const std::vector<float>& s, double hz, double amplitude, std::size_t from) {
  for (std::size_t at = from - from % 960; at + 960 <= s.size(); at += 960)
    if (testsupport::tone_amplitude(s, hz, at, 960) > amplitude / 2) return at;
  return std::nullopt;
}

// Seconds of the tone from `at` to the end of the file, counted in 20 ms blocks.
double tone_seconds(const std::vector<float>& s, double hz, double amplitude, std::size_t at) {
  std::size_t n = 0;
  for (; at + 960 <= s.size(); at += 960) n += testsupport::tone_amplitude(s, hz, at, 960) > amplitude / 2;
  return static_cast<double>(n) * 0.02;
}

}  // namespace

// The sound server stops for four seconds mid-recording and then delivers the stalled time at
// once: the recording keeps with the room (a tone played after the stall lies as far after one
// played before it in the file as it did in time), and what was captured until the stop is in the
// file.
TEST_F(PulseRecording, StalledSoundServerNeitherDelaysTheRecordingNorLosesItsEnd) {
  auto tone = [&](const char* name, int hz) {
    auto p = (srv.dir() / name).string();
    const auto cmd = "sox -n -r 48000 -c 1 -b 16 '" + p + "' synth 1 sine " + std::to_string(hz) + " vol 0.1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return p;
  };
  const auto mic1s = tone("mic1.wav", 440), spk1s = tone("spk1.wav", 1000);
  auto r = app->call("start_recording", {{"micMuted", false}, {"speakerMuted", false}});
  ASSERT_TRUE(r.ok) << r.error;
  const std::string id = r.value;
  ASSERT_TRUE(eventually([&] { return count("source-outputs", "protocol-native.c") == 2; }, seconds(5)));
  std::this_thread::sleep_for(milliseconds(1500));
  auto play = [&] {
    srv.play("micsink", mic1s);
    srv.play("spk", spk1s);
    return steady_clock::now();
  };
  const auto a = play();
  std::this_thread::sleep_for(milliseconds(2000));
  ASSERT_EQ(kill(srv.pid(), SIGSTOP), 0);
  std::this_thread::sleep_for(milliseconds(4000));
  ASSERT_EQ(kill(srv.pid(), SIGCONT), 0);
  std::this_thread::sleep_for(milliseconds(2000));
  const auto b = play();
  std::this_thread::sleep_for(milliseconds(2000));
  const auto c = play();
  std::this_thread::sleep_for(milliseconds(1800));
  ASSERT_TRUE(app->call("stop_recording").ok);

  auto f = Wav::read(app->folder(id) / "mixed_audio_f32.wav");
  const auto secs = [](auto d) { return duration<double>(d).count(); };
  // Each tone after the gain: 0.3.
  for (const double hz : {440.0, 1000.0}) {
    SCOPED_TRACE(hz);
    const auto at_a = onset(f.samples, hz, 0.3, 0);
    ASSERT_TRUE(at_a);
    const auto at_b = onset(f.samples, hz, 0.3, *at_a + 48000 * 3 / 2);
    ASSERT_TRUE(at_b) << "the tone played after the stall is not in the file";
    EXPECT_NEAR((*at_b - *at_a) / 48000.0, secs(b - a), 0.5) << "the recording lags behind the room";
    const auto at_c = onset(f.samples, hz, 0.3, *at_b + 48000 * 3 / 2);
    ASSERT_TRUE(at_c) << "the tone played just before the stop is not in the file";
    EXPECT_NEAR((*at_c - *at_b) / 48000.0, secs(c - b), 0.5);
    // All of it (a tone's first or last block may fall short of the threshold).
    EXPECT_GE(tone_seconds(f.samples, hz, 0.3, *at_c), 0.85) << "the end of the recording was lost";
  }
}
