// A local program flooding the transcription service (the real one, on a port of the test's own)
// while a real recording runs on a private PulseAudio server: browser-like handshakes, messages over the size limit, malformed messages and
// valid audio messages as large as the service takes, on as many sockets as it lets in. Set beside
// the same recording without the flood, the recording's commands answer as fast (their latency is
// printed: p50, p99, max) and the recorded WAV is as long and holds the microphone's tone at the
// same level and without gaps.
#include "audio/platform/audio_platform.h"
#include "pulse_server.h"
#include "recording_fixture.h"
#include "state/app_state.h"
#include "support/log_capture.h"
#include "transcription/server.h"
#include "transcription/tiny_model.h"
#include "transcription/whisper_engine.h"
#include "models/models.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

using namespace std::chrono;
using testsupport::RecordingApp;
using testsupport::Wav;

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// The service's port: the test's own (see the fixture), so that it needs no lock on 8765.
std::atomic<std::uint16_t> g_port{0};
std::string authority() { return "127.0.0.1:" + std::to_string(g_port.load()); }

// One attacker on its own thread, over and over until stopped.
class Flooder {
 public:
  enum Kind { BrowserHandshake, Oversized, Malformed, LargestAudio };
  explicit Flooder(Kind kind) : kind_(kind), thread_([this] { run(); }) {}
  ~Flooder() { stop(); }
  // Asks the attacker to stop: one that floods the service at once (its socket is shut down), one
  // whose connections are refused once the connection in progress has its answer, so that every
  // connection it made is told apart.
  void request_stop() {
    stop_ = true;
    if (kind_ == Malformed || kind_ == LargestAudio)
      if (const int fd = fd_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  void stop() {
    request_stop();
    if (thread_.joinable()) thread_.join();
  }
  Kind kind() const { return kind_; }
  std::atomic<int> connections{0}, refused{0}, messages{0};

 private:
  static std::string upgrade(const std::string& extra) {
    return "GET /transcribe HTTP/1.1\r\nHost: " + authority() + "\r\n" + extra +
           "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  }
  // Reads until `until` comes, the peer closes, or a minute passes. A session reads its first
  // message only once its engine state is ready, which on a busy machine may be long after, as the
  // speech threads run at a lower priority and are busy with the flood: once the flood stops, the
  // answer comes.
  static std::string read_until(int fd, const std::string& until) {
    std::string out;
    const auto end = steady_clock::now() + minutes(1);
    while (out.find(until) == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      const auto left = duration_cast<milliseconds>(end - steady_clock::now()).count();
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1) break;
      char buf[4096];
      const auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  static std::string text_message() {
    // The numbers take most of the reading's work; the largest size the service reads.
    const std::size_t size = transcription::server::kMaxMessageBytes - 64;
    std::string m = R"({"data":[)";
    while (m.size() < size) m += "0.12345678901234567,";
    return m;
  }

  void run() {
    // The attacker is another program on the machine: the CPU its own threads take is load the
    // recorder cannot answer for (on two busy cores it alone doubled the commands' p99). At the
    // lowest priority they still flood the service whenever a core is free, and what is measured
    // is what their messages cost the program.
    setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 19);
    net::io_context io;
    std::string message;
    if (kind_ == Malformed) message = text_message();  // never closed: not JSON
    if (kind_ == LargestAudio) message = text_message() + R"(0.5],"source":"mic","type":"audio"})";
    while (!stop_) {
      tcp::socket sock(io);
      beast::error_code ec;
      sock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), g_port.load()), ec);
      if (ec) {
        std::this_thread::sleep_for(milliseconds(10));
        continue;
      }
      fd_ = sock.native_handle();
      ++connections;
      if (kind_ == BrowserHandshake || kind_ == Oversized) {
        const std::string head = upgrade(kind_ == BrowserHandshake ? "Origin: https://evil.example\r\n" : "");
        ::send(fd_, head.data(), head.size(), MSG_NOSIGNAL);
        const auto answer = read_until(fd_, "\r\n\r\n");
        if (kind_ == BrowserHandshake) {
          if (answer.rfind("HTTP/1.1 403", 0) == 0) ++refused;
        } else if (answer.rfind("HTTP/1.1 503", 0) == 0) {
          // Every place taken.
          ++refused;
        } else if (answer.rfind("HTTP/1.1 101", 0) == 0) {
          // A text frame announcing 64 MiB, and its first 64 KB.
          std::string frame = "\x81\xff";
          const std::uint64_t len = 64u << 20;
          for (int i = 7; i >= 0; --i) frame += static_cast<char>((len >> (8 * i)) & 0xff);
          frame += std::string("\x11\x22\x33\x44", 4) + std::string(64 << 10, 'x');
          ::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL);
          ++messages;
          if (read_until(fd_, std::string("\x88\x02\x03\xf1", 4)).find(std::string("\x88\x02\x03\xf1", 4)) !=
              std::string::npos)
            ++refused;
        }
      } else {
        websocket::stream<tcp::socket> ws(std::move(sock));
        ws.auto_fragment(false);
        ws.handshake(authority(), "/transcribe", ec);
        if (ec) {
          // Every place taken: the service answers 503 and the attacker tries again.
          ++refused;
          std::this_thread::sleep_for(milliseconds(50));
        }
        while (!ec && !stop_) {
          ws.text(true);
          ws.write(net::buffer(message), ec);
          if (!ec) ++messages;
        }
      }
      fd_ = -1;
    }
  }

  Kind kind_;
  std::atomic<bool> stop_{false};
  std::atomic<int> fd_{-1};
  std::thread thread_;
};

// Each phase's length: 10 s, or OSTREL_FLOOD_SECONDS for a longer measurement by hand.
double phase_seconds() {
  const char* env = std::getenv("OSTREL_FLOOD_SECONDS");
  return env ? std::max(1.0, std::atof(env)) : 10.0;
}

struct Latency {
  double p50 = 0, p99 = 0, max = 0;
  static Latency of(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    Latency l;
    if (ms.empty()) return l;
    l.p50 = ms[ms.size() / 2];
    l.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    l.max = ms.back();
    return l;
  }
};

struct Phase {
  Latency status;      // get_recording_status: the state's lock on the runtime's workers
  Latency microphone;  // check_microphone_access: a job on the shared blocking threads
  double wav_seconds = 0, wall_seconds = 0;
  double recorded_seconds = 0;  // from the start command to the stop command's answer
  int tone_gaps = 0;        // 100 ms windows without the tone, between its first and last
  int trailing_silence = 0; // 100 ms windows after the tone's last one
  double tone_level = 0;    // the tone's amplitude in the median 100 ms window
  int mic_lines = 0;        // the recording's own transcript lines from the microphone
  double first_line_seconds = 0;  // when the first of them was seen, from the recording's start
  std::string drop_report;  // the mixer's report of dropped blocks, if any
};

class ServiceFlood : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(srv.ok()) << "private PulseAudio server did not start";
    tone = (srv.dir() / "mic.wav").string();
    const auto cmd = "sox -n -r 48000 -c 1 -b 16 '" + tone + "' synth " + std::to_string(phase_seconds() + 150) +
                     " sine 440 vol 0.1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    app = std::make_unique<RecordingApp>(audio::platform::make_pulse_host());
    // A speech model of tiny.en's shape that answers "hello": every session creates an engine
    // state, and windows with voice (the recording's and the attacker's) are recognised.
    transcription::whisper_engine::clear_model_cache();
    testmodel::Options word;
    word.shape = testmodel::tiny_en_shape();
    testmodel::write_model(models::ModelManager::create(app->t.app).models_dir() / "ggml-base.en.bin", word);
    // The service as the recording's start builds it, but on a port of its own: the start finds
    // it in the state and starts none on 8765, and the recording's client is pointed at it.
    auto svc = std::make_shared<transcription::server::TranscriptionServer>();
    svc->app_handle = app->t.app;
    svc->port = 0;
    app->t.rt->block_on(svc->start());
    g_port = svc->bound_port();
    setenv("TRANSCRIBE_WS_URL", ("ws://" + authority() + "/transcribe").c_str(), 1);
    auto st = app->t.app->try_state<state::StateMutex>();
    ASSERT_TRUE(st);
    auto put = [&]() -> runtime::Awaitable<void> {
      auto g = co_await st->lock();
      g->transcription_server = svc;
    };
    app->t.rt->block_on(put);
  }
  void TearDown() override {
    app.reset();
    unsetenv("TRANSCRIBE_WS_URL");
  }

  int source_outputs() {
    std::istringstream in(srv.pactl("list short source-outputs"));
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.find("protocol-native.c") != std::string::npos;
    return n;
  }
  std::shared_ptr<transcription::server::TranscriptionServer> service() {
    auto st = app->t.app->try_state<state::StateMutex>();
    if (!st) return nullptr;
    auto get = [&]() -> runtime::Awaitable<std::shared_ptr<transcription::server::TranscriptionServer>> {
      auto g = co_await st->lock();
      co_return g->transcription_server;
    };
    return app->t.rt->block_on(get);
  }

  // One recording of `seconds` with the microphone's tone playing; `flood` starts the attackers
  // once the recording streams and stops them after the recording's stop.
  Phase record(double seconds, bool flood) {
    Phase out;
    testsupport::LogCapture audio_log("audio::fsm");
    core::logger("audio::fsm")->set_level(spdlog::level::info);  // its warnings are all this needs
    auto r = app->call("start_recording", {{"micMuted", false}, {"speakerMuted", false}});
    // The recording runs from the start's answer, once the microphone delivers.
    const auto started = steady_clock::now();
    EXPECT_TRUE(r.ok) << r.error;
    if (!r.ok) return out;
    const std::string id = r.value;
    srv.play("micsink", tone);
    for (int i = 0; i < 100 && source_outputs() < 2; ++i) std::this_thread::sleep_for(milliseconds(50));
    auto svc = service();
    EXPECT_TRUE(svc && svc->bound_port() == g_port) << "the recording does not use the test's service";
    for (int i = 0; svc && i < 100 && svc->open_sessions() < 1; ++i) std::this_thread::sleep_for(milliseconds(50));
    EXPECT_TRUE(svc && svc->open_sessions() >= 1) << "the recording's client did not connect";

    std::vector<std::unique_ptr<Flooder>> attackers;
    if (flood) {
      attackers.push_back(std::make_unique<Flooder>(Flooder::BrowserHandshake));
      attackers.push_back(std::make_unique<Flooder>(Flooder::Oversized));
      for (int i = 0; i < 3; ++i) attackers.push_back(std::make_unique<Flooder>(Flooder::Malformed));
      for (int i = 0; i < 3; ++i) attackers.push_back(std::make_unique<Flooder>(Flooder::LargestAudio));
    }
    // The results of the recording's own stream so far (its final results come after the stop).
    auto count_mic_lines = [&] {
      int n = 0;
      if (auto row = app->row(id); row && row->transcript)
        for (std::size_t at = 0; (at = row->transcript->find("[Mic] hello", at)) != std::string::npos; ++at) ++n;
      return n;
    };
    std::vector<double> ms, mic_ms;
    // The commands are timed for `seconds`. Recognition only has the CPU the rest leaves it (its
    // threads run at a lower priority), so on a busy machine its first result can come later than
    // that: the recording, and the flood, go on until the recording's stream has one (a minute at
    // most), its commands still called.
    const auto measured = steady_clock::now() + duration<double>(seconds);
    const auto give_up = measured + minutes(1);
    auto next_look = measured;
    for (;;) {
      const auto now = steady_clock::now();
      if (now >= next_look) {
        out.mic_lines = count_mic_lines();
        if (out.mic_lines > 0 && out.first_line_seconds == 0)
          out.first_line_seconds = duration<double>(now - started).count();
        next_look = now + milliseconds(250);
      }
      if (now >= measured && (out.mic_lines > 0 || now >= give_up)) break;
      auto t0 = steady_clock::now();
      auto s = app->call("get_recording_status");
      if (now < measured) ms.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
      EXPECT_EQ(s.value["is_recording"], true);
      t0 = steady_clock::now();
      auto m = app->call("check_microphone_access");
      if (now < measured) mic_ms.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
      EXPECT_EQ(m.value, true);
      std::this_thread::sleep_for(milliseconds(20));
    }
    const auto stop_at = steady_clock::now();
    out.mic_lines = count_mic_lines();
    EXPECT_TRUE(app->call("stop_recording").ok);
    out.recorded_seconds = duration<double>(steady_clock::now() - started).count();
    out.wall_seconds = duration<double>(stop_at - started).count();
    // The flood ends first, so that the other attackers' connections in progress get their answers.
    for (auto& a : attackers) a->request_stop();
    for (auto& a : attackers) {
      a->stop();
      const char* names[] = {"browser handshakes", "oversized", "malformed", "largest audio"};
      std::printf("  attacker %-18s connections %5d refused %5d messages %5d\n", names[a->kind()], a->connections.load(),
                  a->refused.load(), a->messages.load());
      // Every browser-like handshake and every oversized message was refused; the others did
      // flood the service.
      if (a->kind() == Flooder::BrowserHandshake || a->kind() == Flooder::Oversized) {
        EXPECT_GT(a->connections.load(), 0);
        EXPECT_EQ(a->refused.load(), a->connections.load());
      }
    }
    if (flood) {
      int flooding = 0;
      for (auto& a : attackers)
        if (a->kind() == Flooder::Malformed || a->kind() == Flooder::LargestAudio) flooding += a->messages.load();
      EXPECT_GT(flooding, 20) << "the flood did not reach the service";
    }
    // The next recording's tone is then the microphone's only sound.
    srv.stop_playing("micsink");

    out.status = Latency::of(ms);
    out.microphone = Latency::of(mic_ms);
    const auto wav = Wav::read(app->folder(id) / "mixed_audio_f32.wav");
    out.wav_seconds = static_cast<double>(wav.samples.size()) / 48000.0;
    // The tone in 100 ms windows, from its first one on.
    std::vector<double> amp;
    for (std::size_t at = 0; at + 4800 <= wav.samples.size(); at += 4800)
      amp.push_back(testsupport::tone_amplitude(wav.samples, 440, at, 4800));
    const double level = amp.empty() ? 0 : *std::max_element(amp.begin(), amp.end());
    if (!amp.empty()) {
      auto sorted = amp;
      std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
      out.tone_level = sorted[sorted.size() / 2];
    }
    // Gaps are counted between the tone's first and last windows: the stop writes every block
    // captured before it, so the file may end in system audio whose microphone part had not yet
    // arrived (silence on the microphone), and how much varies with the load. Audio lost at the
    // end shows in the file's length instead.
    auto heard = [&](double a) { return a > level / 2; };
    const auto first = std::find_if(amp.begin(), amp.end(), heard);
    const auto last = std::find_if(amp.rbegin(), amp.rend(), heard).base();
    for (auto it = first; it < last; ++it) out.tone_gaps += !heard(*it);
    out.trailing_silence = static_cast<int>(amp.end() - std::max(first, last));
    for (const auto& line : audio_log.lines())
      if (line.find("Dropped frames") != std::string::npos) out.drop_report += line + "; ";
    return out;
  }

  testsupport::PulseServer srv;
  std::string tone;
  std::unique_ptr<RecordingApp> app;
};

void print(const char* name, const Phase& p) {
  std::printf("%-9s check_microphone_access p50 %6.1f ms p99 %6.1f ms max %6.1f ms\n", name, p.microphone.p50,
              p.microphone.p99, p.microphone.max);
  std::printf("%-9s get_recording_status p50 %6.1f ms p99 %6.1f ms max %6.1f ms | wav %.2f s of %.2f s (%.2f s to the"
              " stop's answer), tone %.3f, gaps %d, then %d silent | mic results %d, the first seen after %.1f s%s%s\n",
              name, p.status.p50, p.status.p99, p.status.max, p.wav_seconds, p.wall_seconds, p.recorded_seconds,
              p.tone_level, p.tone_gaps, p.trailing_silence, p.mic_lines, p.first_line_seconds,
              p.drop_report.empty() ? "" : " | ", p.drop_report.c_str());
}

}  // namespace

TEST_F(ServiceFlood, RecordingAndCommandsAreUntouchedByAFloodingClient) {
  const double seconds = phase_seconds();
  const Phase quiet = record(seconds, false);
  const Phase flood = record(seconds, true);
  print("no flood", quiet);
  print("flood", flood);
  // The commands wait no more than a few tens of milliseconds longer.
  EXPECT_LT(flood.status.p99, quiet.status.p99 + 40) << "p99 under the flood";
  EXPECT_LT(flood.status.max, quiet.status.max + 100) << "max under the flood";
  EXPECT_LT(flood.microphone.p99, quiet.microphone.p99 + 40) << "p99 of a blocking job under the flood";
  // The recording keeps all its audio: as long as without the flood, its tone as loud, without
  // gaps and on to the file's end but for what the stop leaves without it (a second more at most).
  EXPECT_GT(flood.wav_seconds - flood.wall_seconds, quiet.wav_seconds - quiet.wall_seconds - 0.1);
  EXPECT_NEAR(flood.tone_level, quiet.tone_level, quiet.tone_level / 10);
  EXPECT_LE(flood.tone_gaps, quiet.tone_gaps);
  EXPECT_LE(flood.trailing_silence, quiet.trailing_silence + 10);
  // Nothing was dropped under the flood. (Without it, a sound server that stalls on a busy
  // machine and then delivers the stalled time at once loses what the recording could not place;
  // the report of such a run is printed above, and it is not the flood's doing.)
  EXPECT_EQ(flood.drop_report, "");
  // Neither file holds more audio than the time it was recorded in, beyond the second of an
  // input's late audio that the mixer keeps after the silence it filled in for it (and the last
  // block's padding).
  for (const Phase* p : {&quiet, &flood}) EXPECT_LE(p->wav_seconds, p->recorded_seconds + 1.05);
  // The recording's own transcription goes on.
  EXPECT_GT(quiet.mic_lines, 0);
  EXPECT_GT(flood.mic_lines, 0);
}
