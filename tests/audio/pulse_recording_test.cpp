// A recording on a private PulseAudio server, through the dispatcher: a tone on the virtual
// microphone and another played into the default output, route changes mid-recording, the loss
// of the microphone, the memory a finished recording leaves, and the permission commands with and
// without a microphone source.
#include "audio/platform/audio_platform.h"
#include "capture_server.h"
#include "pulse_server.h"
#include "recording_fixture.h"
#include "support/proc_status.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

extern char** environ;

using namespace std::chrono;
using testsupport::eventually;
using testsupport::expect_header_matches_data;
using testsupport::RecordingApp;
using testsupport::Wav;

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

  // The recording's notice, which the stop task stores just after its row.
  core::json notice_of(const std::string& id) {
    core::json n;
    eventually(
        [&] {
          return !(n = app->call("get_recording_notice", {{"recordingId", id}}).value).is_null();
        },
        seconds(5));
    return n;
  }
  // The payload of the latest `event` the page got.
  core::json last(const std::string& event) {
    core::json out;
    for (auto& e : app->t.shell->events())
      if (e.name == event) out = e.payload;
    return out;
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
    // From the recording's middle on: the file may end in system audio whose microphone part had
    // not yet arrived at the stop, the longer the busier the machine.
    const auto from = f.samples.size() / 2 - 24000;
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

namespace {

// Samples of the mix at or beyond full scale, in the float file and the 16-bit one.
std::size_t clipped(const Wav& w) {
  return static_cast<std::size_t>(
      std::count_if(w.samples.begin(), w.samples.end(), [](float x) { return std::fabs(x) >= 1.0f; }));
}

}  // namespace

// Both sources speaking loudly at once (the microphone's tone peaks at 0.8, three times that after
// the gain): the mix holds both tones, limited, without a clipped sample in either file.
TEST_F(PulseRecording, LoudSourcesTogetherAreLimitedNotClipped) {
  srv.play("micsink", tone("loudmic.wav", 440, 0.8, 6));
  srv.play("spk", tone("loudspk.wav", 1000, 0.8, 6));
  ASSERT_TRUE(eventually([&] { return count("sink-inputs") == 2; }, seconds(3)));
  auto r = app->call("start_recording", {{"micMuted", false}, {"speakerMuted", false}});
  ASSERT_TRUE(r.ok) << r.error;
  const std::string id = r.value;
  std::this_thread::sleep_for(milliseconds(3500));
  ASSERT_TRUE(app->call("stop_recording").ok);

  auto f = Wav::read(app->folder(id) / "mixed_audio_f32.wav");
  auto p = Wav::read(app->folder(id) / "mixed_audio.wav");
  ASSERT_GT(f.samples.size(), 48000u * 3);
  const auto from = f.samples.size() - 96000;
  EXPECT_GT(testsupport::strongest_tone(f.samples, 440, from), 0.5);
  EXPECT_GT(testsupport::strongest_tone(f.samples, 1000, from), 0.05);
  EXPECT_EQ(clipped(f), 0u) << "of " << f.samples.size();
  EXPECT_EQ(clipped(p), 0u) << "of " << p.samples.size();
}

// `parecord` on one of the server's sources with short fragments, from now until `stop`: what a
// recorder that keeps everything gets of it.
class Reference {
 public:
  Reference(const testsupport::PulseServer& srv, const std::string& source, std::filesystem::path file)
      : file_(std::move(file)) {
    const std::string server = "PULSE_SERVER=unix:" + srv.socket();
    std::vector<std::string> args = {"parecord",     "--latency-msec=10", "-d",    source,        "--format=float32le",
                                     "--rate=48000", "--channels=1",      "--raw", file_.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = {server, "HOME=" + srv.dir().string(), "XDG_RUNTIME_DIR=" + srv.dir().string()};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawnp(&pid_, "parecord", nullptr, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  }
  ~Reference() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGINT);
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
  }
  // The 48 kHz samples it wrote.
  std::vector<float> samples() const {
    std::ifstream in(file_, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
  }

 private:
  std::filesystem::path file_;
  pid_t pid_ = -1;
};

// Sound that plays from the start to the stop of a recording is all in the file: as much of each
// source's tone as `parecord` got on the same source over the same time, in the first recording
// after start-up and up to the stop. The players ask for a short latency: a sink that renders far
// ahead hands its monitor's new readers nothing until what it rendered has played.
TEST_F(PulseRecording, SoundFromTheStartToTheStopIsAllInTheFile) {
  srv.play("micsink", tone("long_mic.wav", 440, 0.1, 12), 20);
  srv.play("spk", tone("long_spk.wav", 1000, 0.1, 12), 20);
  ASSERT_TRUE(eventually([&] { return count("sink-inputs") == 2; }, seconds(3)));
  std::this_thread::sleep_for(milliseconds(2500));
  std::optional<Reference> mic_ref, spk_ref;
  mic_ref.emplace(srv, "testmic", srv.dir() / "ref_mic.wav");
  spk_ref.emplace(srv, "spk.monitor", srv.dir() / "ref_spk.wav");
  auto r = app->call("start_recording", {{"micMuted", false}, {"speakerMuted", false}});
  ASSERT_TRUE(r.ok) << r.error;
  const std::string id = r.value;
  std::this_thread::sleep_for(milliseconds(3000));
  mic_ref->stop();
  spk_ref->stop();
  ASSERT_TRUE(app->call("stop_recording").ok);

  auto f = Wav::read(app->folder(id) / "mixed_audio_f32.wav");
  // In the file each tone is at least 0.15 after the gain (the system audio's after its level
  // control too); in the references 0.1 and 0.07 (the server's own downmix of the monitor).
  const double mic_ref_sec = tone_seconds(mic_ref->samples(), 440, 0.1, 0);
  const double spk_ref_sec = tone_seconds(spk_ref->samples(), 1000, 0.07, 0);
  ASSERT_GT(mic_ref_sec, 2.5);
  ASSERT_GT(spk_ref_sec, 2.5);
  EXPECT_GE(tone_seconds(f.samples, 440, 0.3, 0), mic_ref_sec - 0.1) << "microphone audio was lost";
  EXPECT_GE(tone_seconds(f.samples, 1000, 0.15, 0), spk_ref_sec - 0.1) << "system audio was lost";
}

namespace {

// The microphone's audio as the streaming client sent it, at 16 kHz, each frame placed at its
// t0_sec.
std::vector<float> sent_mic(const testcapture::CaptureServer& server) {
  std::vector<float> out;
  for (const auto& conn : server.connections())
    for (const auto& text : conn) {
      auto j = core::json::parse(text, nullptr, false);
      if (!j.is_object() || j.value("type", "") != "audio" || j.value("source", "") != "mic") continue;
      const auto at = static_cast<std::size_t>(std::lround(j["t0_sec"].get<double>() * 16000));
      const auto& data = j["data"];
      if (out.size() < at + data.size()) out.resize(at + data.size());
      for (std::size_t i = 0; i < data.size(); ++i) out[at + i] = data[i].get<float>();
    }
  return out;
}

// The first 20 ms block (at `rate`) where `hz` passes `level`, in seconds.
std::optional<double> onset_sec(const std::vector<float>& s, double hz, double level, double rate) {
  const auto n = static_cast<std::size_t>(rate / 50);
  for (std::size_t at = 0; at + n <= s.size(); at += n) {
    const double w = 2 * M_PI * hz / rate, c = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      const double s0 = s[i] + c * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    if (2 * std::sqrt(s1 * s1 + s2 * s2 - c * s1 * s2) / static_cast<double>(n) > level) return at / rate;
  }
  return std::nullopt;
}

}  // namespace

// The program itself stopped for four seconds mid-recording (SIGSTOP, as under heavy swapping) and
// continued: the file stays one gapless stretch of what was captured, the stopped time only as far
// as the sound server kept its audio, and the times the streaming client gave its microphone frames are the file's own positions (a
// tone played after the stop lies at the same time in both).
TEST_F(PulseRecording, AStoppedProcessKeepsFileAndTranscriptTimesTogether) {
  testcapture::CaptureServer server;
  setenv("TRANSCRIBE_WS_URL", server.url().c_str(), 1);
  srv.play("micsink", tone("bed_mic.wav", 440, 0.1, 20));
  srv.play("spk", tone("bed_spk.wav", 1000, 0.1, 20));
  const auto marker = tone("marker.wav", 660, 0.3, 1);
  // The file begins once the microphone delivers, between the start's call and its answer.
  const auto asked = steady_clock::now();
  auto r = app->call("start_recording", {{"micMuted", false}, {"speakerMuted", false}});
  const auto answered = steady_clock::now();
  ASSERT_TRUE(r.ok) << r.error;
  const std::string id = r.value;
  std::this_thread::sleep_for(milliseconds(1500));
  const std::string script =
      "sleep 0.1; kill -STOP " + std::to_string(getpid()) + "; sleep 4; kill -CONT " + std::to_string(getpid());
  const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
  pid_t child = -1;
  ASSERT_EQ(posix_spawn(&child, "/bin/sh", nullptr, nullptr, const_cast<char* const*>(argv), environ), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  const auto continued = steady_clock::now();
  std::this_thread::sleep_for(milliseconds(1500));
  srv.play("micsink", marker);
  std::this_thread::sleep_for(milliseconds(2000));
  const auto stop_at = steady_clock::now();
  ASSERT_TRUE(app->call("stop_recording").ok);
  ASSERT_TRUE(app->t.shell->wait_for("recording-audio-ready", seconds(5)));
  unsetenv("TRANSCRIBE_WS_URL");

  auto f = Wav::read(app->folder(id) / "mixed_audio_f32.wav");
  const double file_sec = f.samples.size() / 48000.0;
  const double ran = duration<double>(stop_at - answered).count() - 4.0;
  EXPECT_GE(duration<double>(continued - answered).count(), 5.4);
  // What was captured while the program ran, and what the sound server held for it meanwhile
  // (all of the four seconds, or less with the rest told as missing).
  double missing = 0;
  if (auto told = last("recording-save-resumed"); told.is_object()) missing = told["lostSeconds"].get<double>();
  const double since_asked = duration<double>(stop_at - asked).count() - 4.0;
  EXPECT_GT(file_sec + missing, ran + 4.0 - 0.5);
  EXPECT_LT(file_sec + missing, since_asked + 4.0 + 1.0);
  // The marker lies at the same time in the file and in the frames sent for transcription, and the
  // frames end where the file ends.
  ASSERT_TRUE(eventually([&] { return sent_mic(server).size() / 16000.0 > file_sec - 0.6; }, seconds(5)));
  const auto mic = sent_mic(server);
  EXPECT_NEAR(mic.size() / 16000.0, file_sec, 0.1);
  const auto in_file = onset_sec(f.samples, 660, 0.3, 48000), in_frames = onset_sec(mic, 660, 0.1, 16000);
  ASSERT_TRUE(in_file);
  ASSERT_TRUE(in_frames);
  EXPECT_NEAR(*in_frames, *in_file, 0.03);
  auto row = app->finished_row(id);
  ASSERT_TRUE(row && row->duration);
  EXPECT_NEAR(static_cast<double>(*row->duration), file_sec, 1.0) << "the row's duration is not the audio's";
}

namespace {

// A recording whose recordings folder is a small tmpfs of its own: the test's main thread takes a
// mount namespace of its own before the recording's threads start (they are then in it too), so
// the mount is seen by this test alone.
class PulseRecordingOnSmallDisk : public PulseRecording {
 protected:
  void SetUp() override {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      GTEST_SKIP() << "no mount namespace of its own here: " << std::strerror(errno);
    PulseRecording::SetUp();
  }
  // Mounts a tmpfs of `size` over the recordings folder.
  bool mount_recordings(const char* size) {
    recordings = app->t.app_data() / "recordings";
    std::filesystem::create_directories(recordings);
    return ::mount("tmpfs", recordings.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
  }
  std::filesystem::path recordings;
};

}  // namespace

// The disk fills up mid-recording and gets room again: the page hears of both, saving goes on at
// the files' end, and the stopped recording says how much of how long was kept.
TEST_F(PulseRecordingOnSmallDisk, FullDiskThenRoomAgainSavesTheRest) {
  ASSERT_TRUE(mount_recordings("3m")) << std::strerror(errno);
  // About 1.2 MiB left: both files take 288 kB a second, so about four seconds of audio fit.
  const auto filler = recordings / "filler";
  std::ofstream(filler, std::ios::binary) << std::string((3 << 20) - (1200 << 10), 'x');
  srv.play("micsink", tone("mic30.wav", 440, 0.1, 30));
  auto r = app->call("start_recording", {{"micMuted", false}, {"speakerMuted", false}});
  ASSERT_TRUE(r.ok) << r.error;
  const std::string id = r.value;
  ASSERT_TRUE(app->t.shell->wait_for("recording-save-failed", seconds(20)));
  const auto failed = last("recording-save-failed");
  EXPECT_EQ(failed["recordingId"], id);
  EXPECT_NE(failed["error"].get<std::string>().find("No space left on device"), std::string::npos) << failed;
  EXPECT_EQ(failed["waitingForRoom"], true);
  std::this_thread::sleep_for(milliseconds(3000));
  std::filesystem::remove(filler);
  const auto freed = steady_clock::now();
  ASSERT_TRUE(app->t.shell->wait_for("recording-save-resumed", seconds(5))) << "saving did not go on";
  const double resumed_after = duration<double>(steady_clock::now() - freed).count();
  const auto resumed = last("recording-save-resumed");
  EXPECT_EQ(resumed["recordingId"], id);
  EXPECT_NEAR(resumed["savedSeconds"].get<double>(), failed["savedSeconds"].get<double>(), 1e-9);
  EXPECT_GE(resumed["lostSeconds"].get<double>(), 2.5);
  std::this_thread::sleep_for(milliseconds(3000));
  ASSERT_TRUE(app->call("stop_recording").ok);

  EXPECT_EQ(app->t.shell->count("recording-audio-ready"), 1);
  const auto pcm = Wav::read(app->folder(id) / "mixed_audio.wav");
  const auto flt = Wav::read(app->folder(id) / "mixed_audio_f32.wav");
  expect_header_matches_data(pcm, "pcm16");
  expect_header_matches_data(flt, "float");
  EXPECT_EQ(flt.samples.size(), pcm.samples.size());
  const double kept = pcm.samples.size() / 48000.0;
  // The three seconds after saving went on are in the files, the tone to their end.
  EXPECT_GT(kept, failed["savedSeconds"].get<double>() + 2.5);
  EXPECT_GT(testsupport::tone_amplitude(pcm.samples, 440, pcm.samples.size() - 48000, 48000), 0.1);
  EXPECT_LT(resumed_after, 3.0);
  auto notice = notice_of(id);
  EXPECT_EQ(notice["kind"], "save_failed");
  EXPECT_EQ(notice["error"], failed["error"]);
  EXPECT_NEAR(notice["kept_seconds"].get<double>(), kept, 1e-9);
  EXPECT_GT(notice["recorded_seconds"].get<double>(), kept + 2.5);
  auto row = app->finished_row(id);
  ASSERT_TRUE(row && row->duration);
  EXPECT_EQ(*row->duration, static_cast<std::int64_t>(kept));
}

// The recording's folder deleted while it records (a cleaner, a file manager): the page hears of
// it at once, and the stopped recording says that no audio was kept.
TEST_F(PulseRecording, DeletedFolderIsReportedAndTheStopKeepsNoAudio) {
  srv.play("micsink", mic_tone);
  auto r = app->call("start_recording", {{"micMuted", false}, {"speakerMuted", false}});
  ASSERT_TRUE(r.ok) << r.error;
  const std::string id = r.value;
  std::this_thread::sleep_for(milliseconds(2500));
  std::filesystem::remove_all(app->folder(id));
  const auto deleted = steady_clock::now();
  ASSERT_TRUE(app->t.shell->wait_for("recording-save-failed", seconds(5)));
  EXPECT_LT(duration<double>(steady_clock::now() - deleted).count(), 2.0) << "reported late";
  const auto failed = last("recording-save-failed");
  EXPECT_EQ(failed["recordingId"], id);
  EXPECT_NE(failed["error"].get<std::string>().find("deleted or moved away"), std::string::npos) << failed;
  EXPECT_EQ(failed["savedSeconds"], 0.0);
  EXPECT_EQ(failed["waitingForRoom"], false);
  std::this_thread::sleep_for(milliseconds(1000));
  ASSERT_TRUE(app->call("stop_recording").ok);
  EXPECT_EQ(app->t.shell->count("recording-audio-ready"), 0);
  EXPECT_FALSE(std::filesystem::exists(app->folder(id) / "mixed_audio.wav"));
  auto notice = notice_of(id);
  EXPECT_EQ(notice["kind"], "save_failed");
  EXPECT_EQ(notice["kept_seconds"], 0.0);
  auto row = app->finished_row(id);
  ASSERT_TRUE(row && row->duration);
  EXPECT_EQ(*row->duration, 0);}

// A tone plays into the microphone before Start (the player asks for no latency, so its sink renders
// far ahead and a new stream on the microphone gets its first audio only a second or two later):
// from the moment Start answers, the file holds the microphone as `parecord` started then on the
// same source has it, from its first block on, in the first recording after start-up and in a
// later one.
TEST_F(PulseRecording, TheMicrophoneIsInTheFileFromTheMomentStartAnswers) {
  srv.play("micsink", tone("lead_mic.wav", 440, 0.1, 30));
  ASSERT_TRUE(eventually([&] { return count("sink-inputs") == 1; }, seconds(3)));
  std::this_thread::sleep_for(milliseconds(1500));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first recording" : "later recording");
    auto r = app->call("start_recording", {{"micMuted", false}, {"speakerMuted", false}});
    ASSERT_TRUE(r.ok) << r.error;
    std::optional<Reference> ref;
    ref.emplace(srv, "testmic", srv.dir() / ("lead_ref" + std::to_string(round) + ".raw"));
    std::this_thread::sleep_for(milliseconds(3000));
    ref->stop();
    ASSERT_TRUE(app->call("stop_recording").ok);

    const auto f = Wav::read(app->folder(r.value) / "mixed_audio_f32.wav");
    const auto heard = ref->samples();
    const auto in_ref = onset(heard, 440, 0.1, 0), in_file = onset(f.samples, 440, 0.3, 0);
    ASSERT_TRUE(in_ref);
    ASSERT_TRUE(in_file);
    EXPECT_LT((static_cast<double>(*in_file) - static_cast<double>(*in_ref)) / 48000.0, 0.1)
        << "the file begins without the microphone";
    EXPECT_GE(tone_seconds(f.samples, 440, 0.3, 0), tone_seconds(heard, 440, 0.1, 0) - 0.1)
        << "microphone audio was lost";
    std::this_thread::sleep_for(milliseconds(1000));
  }
}

// The program stopped for 50 s (SIGSTOP) while a tone plays into the microphone, with a marker
// played 3 s into the stop: what the sound server kept for the recording meanwhile (its streams'
// buffers hold the first 26-34 s, the longer of the two inputs' counts) is in the file, the marker
// too, and the rest of the stopped time is told as missing, live and in the stopped recording's
// notice, so that the file and the missing time add up to the time it ran.
TEST_F(PulseRecording, AudioTheSoundServerKeptThroughAStopIsWrittenAndTheRestToldMissing) {
  srv.play("micsink", tone("bed50_mic.wav", 440, 0.1, 70));
  const auto marker = tone("marker50.wav", 660, 0.3, 1);
  auto r = app->call("start_recording", {{"micMuted", false}, {"speakerMuted", false}});
  const auto answered = steady_clock::now();
  ASSERT_TRUE(r.ok) << r.error;
  const std::string id = r.value;
  std::this_thread::sleep_for(milliseconds(1500));
  const std::string self = std::to_string(getpid());
  const std::string script = "sleep 0.1; kill -STOP " + self + "; sleep 3; PULSE_SERVER=unix:" + srv.socket() +
                             " paplay -d micsink '" + marker + "' & sleep 47; kill -CONT " + self;
  const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
  pid_t child = -1;
  ASSERT_EQ(posix_spawn(&child, "/bin/sh", nullptr, nullptr, const_cast<char* const*>(argv), environ), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  std::this_thread::sleep_for(milliseconds(3000));
  const auto stop_at = steady_clock::now();
  ASSERT_TRUE(app->call("stop_recording").ok);
  ASSERT_TRUE(app->t.shell->wait_for("recording-audio-ready", seconds(5)));

  const auto f = Wav::read(app->folder(id) / "mixed_audio_f32.wav");
  const double file_sec = f.samples.size() / 48000.0, ran = duration<double>(stop_at - answered).count();
  EXPECT_TRUE(onset(f.samples, 660, 0.3, 0)) << "the audio the sound server kept is not in the file";
  const auto told = last("recording-save-resumed");
  ASSERT_TRUE(told.is_object()) << "the page was not told that audio is missing";
  EXPECT_EQ(told["recordingId"], id);
  const double missing = told["lostSeconds"].get<double>();
  EXPECT_GT(missing, 10.0);
  EXPECT_NEAR(file_sec + missing, ran, 1.0) << "file " << file_sec << " s, missing " << missing << " s";
  const auto failed = last("recording-save-failed");
  EXPECT_NE(failed["error"].get<std::string>().find("did not run for 50 s"), std::string::npos) << failed;
  const auto notice = notice_of(id);
  EXPECT_EQ(notice["kind"], "save_failed");
  EXPECT_EQ(notice["error"], failed["error"]);
  EXPECT_NEAR(notice["kept_seconds"].get<double>(), file_sec, 1e-6);
  EXPECT_GT(notice["recorded_seconds"].get<double>(), file_sec + missing - 0.5);
}
