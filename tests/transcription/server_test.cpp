#include "tiny_model.h"
#include "ws_client.h"

#include "support/log_capture.h"

#include "core/error.h"
#include "models/models.h"
#include "support/test_app.h"
#include "transcription/server.h"
#include "transcription/whisper_engine.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>

namespace ts = transcription::server;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Records what each recognition was given and answers from a script (default "spoken words").
class FakeBackend : public ts::SpeechBackend {
 public:
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::vector<float>> calls;
    std::vector<std::string> answers;
    bool hold = false;  // recognitions wait while it is set
    void release() {
      std::lock_guard l(m);
      hold = false;
      cv.notify_all();
    }
  };
  explicit FakeBackend(fs::path model) : model_(std::move(model)) {}
  std::optional<fs::path> find_model(const core::AppHandle&) override { return model_; }
  std::shared_ptr<transcription::server::Model> load(const fs::path&) override { return std::make_shared<transcription::server::Model>(); }
  std::unique_ptr<ts::Recognizer> create_state(const std::shared_ptr<transcription::server::Model>&) override {
    struct Rec : ts::Recognizer {
      std::shared_ptr<Shared> s;
      std::string transcribe(const std::vector<float>& samples, const std::string&) override {
        std::unique_lock l(s->m);
        s->calls.push_back(samples);
        s->cv.wait(l, [&] { return !s->hold; });
        if (s->answers.empty()) return "spoken words";
        auto a = s->answers.front();
        s->answers.erase(s->answers.begin());
        if (a == "!error") throw core::Error("engine broke");
        return a;
      }
    };
    auto r = std::make_unique<Rec>();
    r->s = shared;
    return r;
  }
  std::vector<std::size_t> call_sizes() {
    std::lock_guard l(shared->m);
    std::vector<std::size_t> out;
    for (auto& c : shared->calls) out.push_back(c.size());
    return out;
  }
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();

 private:
  fs::path model_;
};

struct ServerFixture {
  explicit ServerFixture(std::chrono::milliseconds tick = 200ms, std::shared_ptr<ts::SpeechBackend> backend = nullptr) {
    model = t.dir.path() / "fake-model.bin";
    std::ofstream(model) << "x";
    fake = std::make_shared<FakeBackend>(model);
    server.app_handle = t.app;
    server.port = 0;
    server.backend = backend ? backend : fake;
    server.options.tick_period = tick;
    t.rt->block_on(server.start());
    port = server.bound_port();
  }
  ~ServerFixture() { settle(t, server); }
  // Stops the listener and waits until its sessions and tasks let go of the application: the
  // runtime must not be released on one of its own threads.
  static void settle(testsupport::TestApp& t, ts::TranscriptionServer& s) {
    s.shutdown_tx.reset();
    s.app_handle.reset();
    for (int i = 0; i < 500 && (s.open_sessions() > 0 || t.app.use_count() > 1); ++i)
      std::this_thread::sleep_for(10ms);
  }
  testsupport::TestApp t;
  fs::path model;
  std::shared_ptr<FakeBackend> fake;
  ts::TranscriptionServer server;
  std::uint16_t port = 0;
};

nlohmann::ordered_json parse(const testws::Message& m) { return nlohmann::ordered_json::parse(m.data); }

void expect_greeting(testws::Client& c) {
  auto m = c.next();
  ASSERT_TRUE(m);
  auto j = parse(*m);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"text", "timestamp", "source", "is_final"}));
  EXPECT_EQ(j["text"], "Transcription server connected");
  EXPECT_EQ(j["source"], "system");
  EXPECT_EQ(j["is_final"], true);
  EXPECT_TRUE(j["timestamp"].is_number_integer());
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  EXPECT_LE(std::llabs(j["timestamp"].get<long long>() - now.count()), 10000);
}

void send_samples(testws::Client& c, const std::string& source, const std::vector<float>& s) {
  for (std::size_t i = 0; i < s.size(); i += 8000)
    c.send_text(testws::audio_message(source, std::vector<float>(s.begin() + i, s.begin() + std::min(s.size(), i + 8000))));
}

std::string binary_of(const std::vector<float>& v, std::size_t extra_bytes = 0) {
  std::string s(v.size() * 4 + extra_bytes, '\x7f');
  for (std::size_t i = 0; i < v.size(); ++i) std::memcpy(&s[4 * i], &v[i], 4);  // little-endian host
  return s;
}

TEST(TranscriptionServer, TextFramesPingAndEosWithNothingBuffered) {
  ServerFixture f(60s);
  testws::Client c(f.port);
  expect_greeting(c);
  c.ping();
  // None of these is answered; the "ping" at the end proves nothing came before its "pong".
  for (const char* s : {"\"ping\"", "PING", "not json", "[1,2]", "{\"type\":\"start\",\"session_id\":null}",
                        "{\"type\":\"control\",\"op\":\"stop\"}", "{\"type\":\"bogus\"}", "{\"no\":\"type\"}"})
    c.send_text(s);
  c.send_text("ping");
  auto m = c.next();
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->text);
  EXPECT_EQ(m->data, "pong");
  c.send_text("{\"op\":\"eos\",\"session_id\":null,\"type\":\"control\"}");
  EXPECT_TRUE(c.wait_closed());
  EXPECT_TRUE(c.closed_without_code());
  EXPECT_TRUE(f.fake->call_sizes().empty());
}

TEST(TranscriptionServer, AudioParsingRulesAndFinalFlush) {
  ServerFixture f(60s);
  testws::Client c(f.port);
  expect_greeting(c);
  c.send_text(testws::audio_message("mic", std::vector<float>(100, 0.00005f)));  // silent
  c.send_text(testws::audio_message("mic", {0.5f, 0.5f}, false));  // no source: "mixed", dropped
  c.send_text(R"({"type":"audio","source":"mic","data":[]})");
  c.send_text(R"({"type":"audio","source":"mic","data":["a",null]})");
  c.send_text(R"({"type":"audio","source":"mic","data":"nope"})");
  c.send_text(R"({"type":"audio","source":"mic","data":[0.5,"x",-0.5]})");
  c.send_text(testws::audio_message("mixed", {0.5f, 0.5f}));
  c.send_binary(binary_of({0.00005f, 0.00005f}, 2));  // 10 bytes: two samples, no silence test
  c.send_text(testws::audio_message("speaker", {0.25f, -0.25f, 0.25f}));
  c.send_text(R"({"type":"control","op":"eos"})");

  auto mic = c.next();
  ASSERT_TRUE(mic);
  auto jm = parse(*mic);
  EXPECT_EQ(jm["source"], "mic");
  EXPECT_EQ(jm["is_final"], true);
  EXPECT_EQ(jm["text"], "spoken words");
  auto spk = c.next();
  ASSERT_TRUE(spk);
  EXPECT_EQ(parse(*spk)["source"], "speaker");
  EXPECT_TRUE(c.wait_closed());

  std::lock_guard l(f.fake->shared->m);
  ASSERT_EQ(f.fake->shared->calls.size(), 2u);
  EXPECT_EQ(f.fake->shared->calls[0], (std::vector<float>{0.5f, -0.5f, 0.00005f, 0.00005f}));
  EXPECT_EQ(f.fake->shared->calls[1].size(), 3u);
}

TEST(TranscriptionServer, VoiceGateAndFiltersOnTheTick) {
  ServerFixture f(150ms);
  // Answers in call order: the speaker window, the loud mic window, then a filtered filler.
  f.fake->shared->answers = {"from the speaker", "from the mic", "you you you", "!error"};
  testws::Client c(f.port);
  expect_greeting(c);

  // RMS 0.0025 on both: under the mic's gate, over the speaker's.
  send_samples(c, "mic", testws::square(64000, 0.0025f));
  send_samples(c, "speaker", testws::square(64000, 0.0025f));
  auto m = c.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(parse(*m)["source"], "speaker");
  EXPECT_EQ(parse(*m)["text"], "from the speaker");
  EXPECT_EQ(parse(*m)["is_final"], false);

  // RMS 0.0031: over the RMS gate but its energy is just under 0.00001: discarded.
  send_samples(c, "mic", testws::square(64000, 0.0031f));
  send_samples(c, "mic", testws::square(64000, 0.01f));
  m = c.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(parse(*m)["source"], "mic");
  EXPECT_EQ(parse(*m)["text"], "from the mic");

  // A filtered text and an engine error send nothing; the session goes on.
  send_samples(c, "mic", testws::square(64000, 0.01f));
  send_samples(c, "mic", testws::square(64000, 0.01f));
  for (int i = 0; i < 100 && f.fake->call_sizes().size() < 4; ++i) std::this_thread::sleep_for(20ms);
  c.send_text("ping");
  m = c.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "pong");
  EXPECT_EQ(f.fake->call_sizes(), (std::vector<std::size_t>{64000, 64000, 64000, 64000}));
}

TEST(TranscriptionServer, WindowsLeaveTheRestAndBuffersAreCapped) {
  {
    ServerFixture f(150ms);
    testws::Client c(f.port);
    expect_greeting(c);
    send_samples(c, "mic", testws::square(100000, 0.01f));
    ASSERT_TRUE(c.next());  // the tick's window of 64000
    c.send_text(R"({"type":"control","op":"eos"})");
    auto m = c.next();
    ASSERT_TRUE(m);
    EXPECT_EQ(parse(*m)["is_final"], true);
    EXPECT_TRUE(c.wait_closed());
    EXPECT_EQ(f.fake->call_sizes(), (std::vector<std::size_t>{64000, 36000}));
  }
  {
    // The first tick fires at once and finds nothing; 170000 samples then arrive before the next.
    ServerFixture f(60s);
    testws::Client c(f.port);
    expect_greeting(c);
    auto s = testws::square(170000, 0.01f);
    s[10000] = 0.75f;  // the newest 160000 start at index 10000
    send_samples(c, "mic", s);
    c.send_text(R"({"type":"control","op":"eos"})");
    ASSERT_TRUE(c.next());
    EXPECT_TRUE(c.wait_closed());
    std::lock_guard l(f.fake->shared->m);
    ASSERT_EQ(f.fake->shared->calls.size(), 1u);
    EXPECT_EQ(f.fake->shared->calls[0].size(), 160000u);
    EXPECT_EQ(f.fake->shared->calls[0][0], 0.75f);
  }
}

// Speech followed by a chunk without voice is recognised at once, without waiting for a full
// window or the end of the stream; the chunk counts only as the end when speech came before it.
TEST(TranscriptionServer, SpeechFollowedBySilenceIsRecognisedAtOnce) {
  struct Case {
    const char* source;
    float pause_amp;  // the chunk after the speech: silent (dropped) or quiet (buffered)
    std::size_t recognised;
  };
  for (const Case& k : {Case{"mic", 0.0f, 24000}, Case{"mic", 0.002f, 32000}, Case{"speaker", 0.0f, 24000},
                        Case{"speaker", 0.001f, 32000}}) {
    SCOPED_TRACE(std::string(k.source) + " pause " + std::to_string(k.pause_amp));
    ServerFixture f(60s);  // the first tick fires at once; no other comes during the test
    testws::Client c(f.port);
    expect_greeting(c);
    const auto pause = testws::square(8000, k.pause_amp);
    send_samples(c, k.source, pause);  // a pause before any speech ends nothing
    send_samples(c, k.source, testws::square(24000, 0.05f));
    send_samples(c, k.source, pause);
    auto m = c.next(5s);
    ASSERT_TRUE(m);
    auto j = parse(*m);
    EXPECT_EQ(j["text"], "spoken words");
    EXPECT_EQ(j["source"], k.source);
    EXPECT_EQ(j["is_final"], false);
    // More pauses recognise nothing more; the next burst is an utterance of its own.
    send_samples(c, k.source, pause);
    send_samples(c, k.source, testws::square(16000, 0.05f));
    send_samples(c, k.source, pause);
    ASSERT_TRUE(c.next(5s));
    const std::size_t quiet = k.pause_amp > 0 ? 8000 : 0;
    EXPECT_EQ(f.fake->call_sizes(), (std::vector<std::size_t>{quiet + k.recognised, 16000 + 2 * quiet}));
  }
  // Within chunks: a pause shorter than a quarter of a second goes on with the utterance; a chunk
  // that ends in a longer one ends it without waiting for the next chunk.
  ServerFixture f(60s);
  testws::Client c(f.port);
  expect_greeting(c);
  auto chunk = [](std::size_t voice, std::size_t quiet, std::size_t voice_after) {
    auto s = testws::square(voice + quiet + voice_after, 0.05f);
    std::fill_n(s.begin() + static_cast<std::ptrdiff_t>(voice), quiet, 0.0f);
    return s;
  };
  c.send_text(testws::audio_message("mic", chunk(2000, 3840, 2160)));
  c.send_text(testws::audio_message("mic", chunk(3200, 4800, 0)));
  ASSERT_TRUE(c.next(5s));
  EXPECT_EQ(f.fake->call_sizes(), (std::vector<std::size_t>{16000}));
}

// A raw connection to the service, for what no WebSocket library sends.
struct RawSocket {
  explicit RawSocket(std::uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawSocket() {
    if (fd >= 0) ::close(fd);
  }
  void send_all(const std::string& s) const {
    for (std::size_t at = 0; at < s.size();) {
      const auto n = ::send(fd, s.data() + at, s.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
  }
  // Bytes until `until` has been read, the peer closes, or `timeout` passes.
  std::string read_until(const std::string& until, std::chrono::milliseconds timeout) const {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (out.find(until) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
      char buf[4096];
      const auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  int fd = -1;
  bool connected = false;
};

std::string upgrade_head(const std::string& host_and_extra) {
  return "GET /transcribe HTTP/1.1\r\n" + host_and_extra +
         "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
}

// The status of the service's answer to an upgrade with these header lines.
int upgrade_status(std::uint16_t port, const std::string& headers) {
  RawSocket s(port);
  if (!s.connected) return 0;
  s.send_all(upgrade_head(headers));
  return testws::http_status(s.read_until("\r\n\r\n", 5s));
}

TEST(TranscriptionServer, BrowserHandshakesAndForeignHostsAreRefused) {
  ServerFixture f(60s);
  const std::string here = "Host: 127.0.0.1:" + std::to_string(f.port) + "\r\n";
  // Any Origin at all is a browser's page: a site's, a file:// page's "null", even our own address.
  const std::string port = std::to_string(f.port);
  for (const std::string& origin :
       std::vector<std::string>{"https://evil.example", "null", "http://evil.test:8080", "http://127.0.0.1:" + port}) {
    EXPECT_EQ(upgrade_status(f.port, here + "Origin: " + origin + "\r\n"), 403) << origin;
  }
  // A Host that does not name the loopback address and this port: a page on a name made to point
  // here (DNS rebinding), or no Host at all.
  for (const std::string& host : std::vector<std::string>{"Host: evil.example:" + port + "\r\n", "Host: 127.0.0.1:1\r\n",
                                                          "Host: 127.0.0.1\r\n",
                                                          "Host: 127.0.0.1.evil.example:" + port + "\r\n", ""}) {
    EXPECT_EQ(upgrade_status(f.port, host), 403) << host;
  }
  EXPECT_EQ(f.server.open_sessions(), 0);
  // The program's own client names the address (or localhost, through the address variable) and
  // sends no Origin: served.
  EXPECT_EQ(upgrade_status(f.port, here), 101);
  EXPECT_EQ(upgrade_status(f.port, "Host: LocalHost:" + std::to_string(f.port) + "\r\n"), 101);
  testws::Client c(f.port);
  expect_greeting(c);
}

TEST(TranscriptionServer, OversizedMessageIsRefusedFromItsHeader) {
  ServerFixture f(60s);
  RawSocket s(f.port);
  ASSERT_TRUE(s.connected);
  s.send_all(upgrade_head("Host: 127.0.0.1:" + std::to_string(f.port) + "\r\n"));
  const auto head = s.read_until("\r\n\r\n", 5s);
  ASSERT_EQ(testws::http_status(head), 101) << head;
  // A masked text frame that announces 64 MiB, of which only 1000 bytes ever come: the service
  // answers from the header alone, with a Close frame of code 1009 (message too big), and ends
  // the session without waiting for (or reading) the payload.
  std::string frame = "\x81\xff";
  const std::uint64_t len = 64u << 20;
  for (int i = 7; i >= 0; --i) frame += static_cast<char>((len >> (8 * i)) & 0xff);
  frame += std::string("\x11\x22\x33\x44", 4);
  frame += std::string(1000, 'x');
  const auto sent_at = std::chrono::steady_clock::now();
  s.send_all(frame);
  // The greeting comes first (unmasked text frame), then the Close: 0x88, length 2, code 0x03f1.
  const auto in = s.read_until(std::string("\x88\x02\x03\xf1", 4), 5s);
  EXPECT_NE(in.find(std::string("\x88\x02\x03\xf1", 4)), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - sent_at, 2s);
  for (int i = 0; i < 200 && f.server.open_sessions() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(f.server.open_sessions(), 0);

  // Through a WebSocket library: one byte over the limit closes with 1009; the client's own
  // message size is read as usual.
  testws::Client big(f.port);
  expect_greeting(big);
  big.send_text(std::string(ts::kMaxMessageBytes + 1, ' '));
  EXPECT_TRUE(big.wait_closed());
  EXPECT_EQ(big.close_code(), 1009);
  testws::Client ok(f.port);
  expect_greeting(ok);
  ok.send_text(testws::audio_message("mic", std::vector<float>(8000, -1.1754943508222875e-38f)) + std::string(ts::kMaxMessageBytes - 200000, ' '));
  ok.send_text("ping");
  auto m = ok.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "pong");
}

TEST(TranscriptionServer, SessionsAtOnceAreBounded) {
  ServerFixture f(60s);
  std::vector<std::unique_ptr<testws::Client>> clients;
  for (int i = 0; i < ts::kMaxSessions; ++i) {
    clients.push_back(std::make_unique<testws::Client>(f.port));
    expect_greeting(*clients.back());
  }
  EXPECT_EQ(upgrade_status(f.port, "Host: 127.0.0.1:" + std::to_string(f.port) + "\r\n"), 503);
  // One ends: its place is free again.
  clients.front()->send_text(R"({"type":"control","op":"eos"})");
  EXPECT_TRUE(clients.front()->wait_closed());
  for (int i = 0; i < 200 && f.server.open_sessions() >= ts::kMaxSessions; ++i) std::this_thread::sleep_for(10ms);
  testws::Client again(f.port);
  expect_greeting(again);
}

TEST(TranscriptionServer, StartMessageIsLoggedByItsHead) {
  ServerFixture f(60s);
  testsupport::LogCapture log("transcription::server");
  testws::Client c(f.port);
  expect_greeting(c);
  const std::string start = R"({"format":"json-f32","rate_hz":16000,"session_id":"rec-1","sources":["mic","speaker"],"type":"start"})";
  c.send_text(start);
  const std::string long_start = R"({"type":"start","pad":")" + std::string(1 << 20, 'x') + "\"}";
  c.send_text(long_start);
  c.send_text("ping");
  ASSERT_TRUE(c.next());
  EXPECT_TRUE(log.contains("info WS start received: " + start));
  std::size_t longest = 0;
  for (const auto& line : log.lines()) longest = std::max(longest, line.size());
  EXPECT_LT(longest, 400u);
  EXPECT_TRUE(log.contains(long_start.substr(0, 100)));
  EXPECT_TRUE(log.contains("(" + std::to_string(long_start.size()) + " bytes)"));
}

TEST(TranscriptionServer, ReadAheadIsBoundedWithoutLosingMessages) {
  ServerFixture f(100ms);
  testws::Client c(f.port);
  expect_greeting(c);
  // A recognition that does not end keeps the session busy.
  f.fake->shared->hold = true;
  send_samples(c, "mic", testws::square(64000, 0.01f));
  for (int i = 0; i < 200 && f.fake->call_sizes().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(f.fake->call_sizes().size(), 1u);

  // 200 MiB of silent frames, each followed by a "ping": far more than the read-ahead and the
  // socket buffers of both ends hold.
  constexpr int kFrames = 100;
  std::atomic<int> sent{0};
  std::thread sender([&] {
    const std::string frame(2 << 20, '\0');
    for (int i = 0; i < kFrames; ++i) {
      c.send_binary(frame);
      c.send_text("ping");
      ++sent;
    }
  });
  std::this_thread::sleep_for(1500ms);
  const int accepted = sent;
  f.fake->shared->release();
  sender.join();
  EXPECT_LT(accepted, kFrames / 2) << "the server kept reading while its session was busy";
  // Every message still reaches the session, in order.
  auto m = c.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(parse(*m)["text"], "spoken words");
  int pongs = 0;
  while (pongs < kFrames && (m = c.next(5s)) && m->data == "pong") ++pongs;
  EXPECT_EQ(pongs, kFrames);
}

TEST(TranscriptionServer, IdleHttpConnectionsAreClosed) {
  testsupport::TestApp t;
  ts::TranscriptionServer server;
  server.app_handle = t.app;
  server.port = 0;
  server.options.http_idle_timeout = 300ms;
  t.rt->block_on(server.start());
  for (const std::string sent : {"", "GET /health HTTP/1.1\r\nHost: x\r\n"}) {
    RawSocket s(server.bound_port());
    ASSERT_TRUE(s.connected);
    s.send_all(sent);
    // The server's close shows as the end of the stream, well within 5 s.
    pollfd p{s.fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 5000), 1) << "still open: \"" << sent << '"';
    char byte;
    EXPECT_LE(::recv(s.fd, &byte, 1, MSG_DONTWAIT), 0);
  }
  // A session lives on beyond the HTTP timeout.
  testws::Client c(server.bound_port());
  expect_greeting(c);
  std::this_thread::sleep_for(600ms);
  c.send_text("ping");
  auto m = c.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "pong");
  ServerFixture::settle(t, server);
}

TEST(TranscriptionServer, TwoClientsHaveIndependentSessions) {
  ServerFixture f(150ms);
  testws::Client a(f.port), b(f.port);
  expect_greeting(a);
  expect_greeting(b);
  send_samples(a, "mic", testws::square(64000, 0.01f));
  auto m = a.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(parse(*m)["source"], "mic");
  b.send_text(R"({"type":"control","op":"eos"})");
  EXPECT_TRUE(b.wait_closed());
  a.send_text("ping");
  m = a.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "pong");
}

TEST(TranscriptionServer, HttpRoutes) {
  ServerFixture f(60s);
  auto get = [&](const std::string& head) { return testws::http_request(f.port, head); };
  auto health = get("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(testws::http_status(health), 200);
  EXPECT_TRUE(health.ends_with("\r\n\r\nOK")) << health;
  EXPECT_EQ(testws::http_status(get("GET /other HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")), 404);
  EXPECT_EQ(testws::http_status(get("POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")),
            405);
  EXPECT_EQ(testws::http_status(get("POST /transcribe HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")),
            405);
  int plain = testws::http_status(get("GET /transcribe HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_GE(plain, 400);
  EXPECT_LT(plain, 500);
  int bad_version = testws::http_status(
      get("GET /transcribe HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
          "Sec-WebSocket-Version: 12\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"));
  EXPECT_GE(bad_version, 400);
  EXPECT_LT(bad_version, 500);
}

TEST(TranscriptionServer, SessionWithoutModelGreetsAndClosesOnEos) {
  testsupport::TestApp t;
  ts::TranscriptionServer server;
  server.app_handle = t.app;
  server.port = 0;
  t.rt->block_on(server.start());
  testws::Client c(server.bound_port());
  expect_greeting(c);
  send_samples(c, "mic", testws::square(64000, 0.01f));
  c.send_text(R"({"type":"control","op":"eos"})");
  EXPECT_TRUE(c.wait_closed());
  ServerFixture::settle(t, server);
}

// The real engine's service over the app's models folder, which holds the tiny model as
// "ggml-base.en.bin", changed by `damage` before the service starts.
struct RealEngineServer {
  explicit RealEngineServer(const std::function<void(const fs::path&)>& damage = nullptr) {
    transcription::whisper_engine::clear_model_cache();
    testmodel::write_model(model);
    if (damage) damage(model);
    server.app_handle = t.app;
    server.port = 0;
    server.options.tick_period = 200ms;
    t.rt->block_on(server.start());
  }
  ~RealEngineServer() { transcription::whisper_engine::clear_model_cache(); }
  testsupport::TestApp t;
  fs::path model = models::ModelManager::create(t.app).models_dir() / "ggml-base.en.bin";
  ts::TranscriptionServer server;
};

TEST(TranscriptionServer, RealEngineRecognisesOnTheTickAndOnEos) {
  RealEngineServer f;
  auto& [t, model, server] = f;
  testws::Client c(server.bound_port());
  expect_greeting(c);
  send_samples(c, "mic", testws::square(64000, 0.05f));
  auto m = c.next(20s);
  ASSERT_TRUE(m);
  auto j = parse(*m);
  EXPECT_EQ(j["text"], "hello");
  EXPECT_EQ(j["source"], "mic");
  EXPECT_EQ(j["is_final"], false);

  send_samples(c, "speaker", testws::square(24000, 0.05f));
  c.send_text(R"({"type":"control","op":"eos"})");
  m = c.next(20s);
  ASSERT_TRUE(m);
  j = parse(*m);
  EXPECT_EQ(j["text"], "hello");
  EXPECT_EQ(j["source"], "speaker");
  EXPECT_EQ(j["is_final"], true);
  EXPECT_TRUE(c.wait_closed());
  ServerFixture::settle(t, server);
  transcription::whisper_engine::clear_model_cache();
}

// A damaged model found at the session's start: the page is told, the process lives on and the
// session runs without recognition.
TEST(TranscriptionServer, DamagedModelIsReportedAndTheSessionGoesOn) {
  RealEngineServer f([](const fs::path& m) { testmodel::patch_i32(m, testmodel::kFileTypeOffset, 77); });
  auto& [t, model, server] = f;
  testws::Client c(server.bound_port());
  expect_greeting(c);
  send_samples(c, "mic", testws::square(64000, 0.05f));
  c.send_text(R"({"type":"control","op":"eos"})");
  EXPECT_FALSE(c.next(2s)) << "no recognition without a model";
  EXPECT_TRUE(c.wait_closed());
  ServerFixture::settle(t, server);
  std::vector<core::json> reports;
  for (const auto& e : t.shell->events())
    if (e.name == ts::kModelErrorEvent) reports.push_back(e.payload);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["model"], "ggml-base.en.bin");
  EXPECT_EQ(reports[0]["error"], "Failed to load Whisper model from " + model.string() +
                                     ": Speech model ggml-base.en.bin is not supported: unknown weight type 77");
  EXPECT_EQ(transcription::whisper_engine::cached_model_count(), 0u);
}

TEST(TranscriptionServer, ShutdownSignalStopsTheListener) {
  ServerFixture f(60s);
  EXPECT_EQ(testws::http_status(testws::http_request(f.port, "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")),
            200);
  f.server.shutdown_tx.reset();
  bool refused = false;
  for (int i = 0; i < 50 && !refused; ++i) {
    try {
      testws::http_request(f.port, "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
      std::this_thread::sleep_for(20ms);
    } catch (const std::exception&) {
      refused = true;
    }
  }
  EXPECT_TRUE(refused);
}

}  // namespace
