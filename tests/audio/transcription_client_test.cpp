// Options are given with designated initialisers that leave the rest at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "audio/transcription_client/transcription_client.h"
#include "audio/capture_server.h"
#include "audio/dsp/dsp.h"
#include "audio/transcription_client/json_number.h"
#include "db/database.h"
#include "models/models.h"
#include "support/test_app.h"
#include "transcription/server.h"
#include "transcription/tiny_model.h"
#include "transcription/whisper_engine.h"

#include <cmath>
#include <cstring>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <sstream>
#include <thread>

namespace client = audio::transcription_client;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;
using core::json;
using namespace std::chrono_literals;

namespace {

using testcapture::CaptureServer;
using Block = std::vector<float>;

struct Queues {
  explicit Queues(std::size_t capacity = 1000) {
    auto m = runtime::channel<Block>(capacity);
    auto s = runtime::channel<Block>(capacity);
    mic_tx = std::move(m.first), mic_rx = std::move(m.second);
    spk_tx = std::move(s.first), spk_rx = std::move(s.second);
  }
  void feed(runtime::Sender<Block>& tx, int blocks, float value = 0.25f) {
    for (int i = 0; i < blocks; ++i) ASSERT_EQ(tx.try_send(Block(960, value)), runtime::SendResult::Sent);
  }
  // Both senders gone: the queues report closed.
  void close() {
    mic_tx.reset();
    spk_tx.reset();
  }
  runtime::Sender<Block> mic_tx, spk_tx;
  runtime::Receiver<Block> mic_rx, spk_rx;
};

std::vector<json> audio_of(const std::vector<std::string>& conn, const std::string& source) {
  std::vector<json> out;
  for (auto& m : conn) {
    auto j = json::parse(m);
    if (j["type"] == "audio" && j["source"] == source) out.push_back(j);
  }
  return out;
}

runtime::Awaitable<void> append_line(std::shared_ptr<db::Database> database, std::string id, std::string line) {
  co_await database->append_transcript_line(std::move(id), std::move(line));
}

// The sink a recording's start hands over: `id` as the current recording, lines into `database`.
state::TranscriptSink sink_for(std::optional<std::string> id, std::shared_ptr<db::Database> database = nullptr) {
  state::TranscriptSink sink;
  sink.current_recording_id = runtime::make_shared_cell(std::move(id));
  if (database)
    sink.append_line = [database](std::string rec, std::string line) { return append_line(database, rec, line); };
  return sink;
}

// A database in the test's folder holding the row `rec`.
std::shared_ptr<db::Database> database_with(testsupport::TestApp& t, db::Recording rec) {
  auto database = t.rt->block_on(db::Database::open(t.dir.path() / "db.sqlite"));
  auto create = [database, rec]() -> runtime::Awaitable<void> { co_await database->create_recording(rec); };
  t.rt->block_on(create);
  return database;
}

std::optional<db::Recording> row_of(testsupport::TestApp& t, std::shared_ptr<db::Database> database, std::string id) {
  auto get = [database, id]() -> runtime::Awaitable<std::optional<db::Recording>> { co_return co_await database->get_recording(id); };
  return t.rt->block_on(get);
}

runtime::Task run_client(testsupport::TestApp& t, Queues& q, client::TranscriptionClientOptions opts,
                         state::TranscriptSink sink = {}) {
  return t.rt->spawn([app = t.app, mic = std::move(q.mic_rx), spk = std::move(q.spk_rx), opts = std::move(opts),
                      sink = std::move(sink)]() mutable -> runtime::Awaitable<void> {
    co_await client::connect_to_transcription_server(app, std::move(mic), std::move(spk), std::move(sink),
                                                     std::move(opts));
  });
}

TEST(TranscriptionClient, TenSecondsGiveTwentyFramesPerSourceThenEos) {
  CaptureServer server;
  testsupport::TestApp t;
  Queues q;
  q.feed(q.mic_tx, 500, 0.1f);
  q.feed(q.spk_tx, 500, -0.5f);
  q.close();
  auto task = run_client(t, q, {.url = server.url()});
  ASSERT_TRUE(task.join_blocking_for(20s));

  auto conns = server.connections();
  ASSERT_EQ(conns.size(), 1u);
  const auto& c = conns[0];
  EXPECT_EQ(c.front(), R"({"format":"json-f32","rate_hz":16000,"session_id":null,"sources":["mic","speaker"],"type":"start"})");
  EXPECT_EQ(c.back(), R"({"op":"eos","session_id":null,"type":"control"})");
  for (const char* source : {"mic", "speaker"}) {
    auto frames = audio_of(c, source);
    ASSERT_EQ(frames.size(), 20u) << source;
    for (std::size_t k = 0; k < frames.size(); ++k) {
      EXPECT_EQ(frames[k]["seq"], k);
      EXPECT_EQ(frames[k]["t0_sec"].get<double>(), static_cast<double>(static_cast<float>(k * 8000) / 16000.0f));
      EXPECT_EQ(frames[k]["t1_sec"].get<double>(), static_cast<double>(static_cast<float>((k + 1) * 8000) / 16000.0f));
      EXPECT_EQ(frames[k]["data"].size(), 8000u);
      EXPECT_EQ(frames[k]["rate_hz"], 16000);
    }
  }
  // Keys in byte order; a 32-bit sample written as its widened double.
  const float third = (0.1f + 0.1f + 0.1f) / 3.0f;
  auto first = audio_of(c, "mic")[0];
  EXPECT_EQ(first["data"][0].get<double>(), static_cast<double>(third));
  std::vector<std::string> keys;
  for (auto& [k, v] : first.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"data", "rate_hz", "seq", "session_id", "source", "t0_sec", "t1_sec", "type"}));
}

TEST(TranscriptionClient, RemainderGoesAsOneShortFrameAtTheEnd) {
  CaptureServer server;
  testsupport::TestApp t;
  Queues q;
  q.feed(q.mic_tx, 39);
  q.close();
  auto task = run_client(t, q, {.url = server.url()});
  ASSERT_TRUE(task.join_blocking_for(20s));
  auto c = server.connections().at(0);
  auto mic = audio_of(c, "mic");
  ASSERT_EQ(mic.size(), 2u);
  EXPECT_EQ(mic[1]["seq"], 1);
  EXPECT_EQ(mic[1]["data"].size(), 4480u);
  EXPECT_NE(c[c.size() - 2].find(R"("t0_sec":0.5,"t1_sec":0.7799999713897705)"), std::string::npos) << c[c.size() - 2];
  EXPECT_TRUE(audio_of(c, "speaker").empty());
  EXPECT_EQ(json::parse(c.back())["op"], "eos");
}

TEST(TranscriptionClient, ReconnectKeepsSessionIdAndSequence) {
  CaptureServer server;
  server.drop_after_audio = 1;
  testsupport::TestApp t;
  Queues q;
  auto task = run_client(t, q, {.url = server.url()}, sink_for("rec_1"));
  q.feed(q.mic_tx, 25);  // one frame, then the service drops the connection
  ASSERT_TRUE(server.wait_connections(2));
  q.feed(q.mic_tx, 25);
  q.close();
  ASSERT_TRUE(task.join_blocking_for(20s));
  auto conns = server.connections();
  ASSERT_EQ(conns.size(), 2u);
  for (auto& c : conns) EXPECT_EQ(json::parse(c.front())["session_id"], "rec_1");
  auto second = audio_of(conns[1], "mic");
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(second[0]["seq"], 1);
  EXPECT_EQ(second[0]["t0_sec"], 0.5);
}

TEST(TranscriptionClient, BacksOffInSlicesAndStopsWhenTheRecordingEnds) {
  boost::asio::io_context io;
  tcp::acceptor probe(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const auto port = probe.local_endpoint().port();
  probe.close();  // nothing listens there any more

  testsupport::TestApp t;
  auto sink = sink_for("rec_1");
  auto id_cell = sink.current_recording_id;
  Queues q;
  auto slices = std::make_shared<std::vector<long>>();
  client::TranscriptionClientOptions opts;
  opts.url = "ws://127.0.0.1:" + std::to_string(port) + "/transcribe";
  opts.sleep = [slices, id_cell](std::chrono::milliseconds d) -> runtime::Awaitable<void> {
    slices->push_back(static_cast<long>(d.count()));
    if (slices->size() == 36) id_cell->set(std::nullopt);
    co_return;
  };
  auto task = run_client(t, q, std::move(opts), std::move(sink));
  ASSERT_TRUE(task.join_blocking_for(20s));
  std::vector<long> expected = {250, 500, 500, 500};
  for (int n : {4, 8, 10, 10})
    for (int i = 0; i < n; ++i) expected.push_back(500);
  EXPECT_EQ(*slices, expected);
}

// The service is away for 12 s while the mixer offers a block every 20 ms to queues of the
// recording's size (200), dropping what does not fit: once it is back, each frame's t0_sec is
// still the time of its audio in the recording (block k carries the value k, so a frame starting
// at t holds the value of block t / 0.02), though only the newest 10 s wait for it.
TEST(TranscriptionClient, ServiceAwayLongerThanTheBufferKeepsTimesOnTheAudio) {
  boost::asio::io_context io;
  tcp::acceptor probe(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const auto port = probe.local_endpoint().port();
  probe.close();

  testsupport::TestApp t;
  auto q = std::make_shared<Queues>(200);
  auto server = std::make_shared<std::optional<CaptureServer>>();
  auto fed = std::make_shared<int>(0);
  client::TranscriptionClientOptions opts;
  opts.url = "ws://127.0.0.1:" + std::to_string(port) + "/transcribe";
  // Each back-off slice stands for its time of audio, offered as the mixer does.
  opts.sleep = [q, server, fed, port](std::chrono::milliseconds d) -> runtime::Awaitable<void> {
    for (long i = 0; i < d.count() / 20 && *fed < 600; ++i, ++*fed)
      (void)q->mic_tx.try_send(Block(960, static_cast<float>(*fed)));
    if (*fed >= 600 && !*server) server->emplace(port);
    co_return;
  };
  auto task = run_client(t, *q, std::move(opts), sink_for("rec_1"));
  for (int i = 0; i < 500 && !(server->has_value() && (*server)->wait_connections(1, 10ms)); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(server->has_value() && (*server)->wait_connections(1));
  for (int k = 600; k < 650; ++k)
    ASSERT_EQ(q->mic_tx.try_send(Block(960, static_cast<float>(k))), runtime::SendResult::Sent);
  q->close();
  ASSERT_TRUE(task.join_blocking_for(20s));
  auto frames = audio_of((*server)->connections()[0], "mic");
  ASSERT_GE(frames.size(), 20u);
  EXPECT_EQ(frames.front()["t0_sec"].get<double>(), 2.0);
  for (auto& f : frames) {
    const double t0 = f["t0_sec"].get<double>();
    EXPECT_EQ(f["data"][0].get<double>(), std::floor(t0 / 0.02 + 1e-6)) << "at " << t0;
  }
  EXPECT_EQ(frames.back()["t1_sec"].get<double>(), 13.0);
}

TEST(TranscriptionClient, NoCurrentRecordingReturnsWithoutConnecting) {
  CaptureServer server;
  testsupport::TestApp t;
  Queues q;
  auto task = run_client(t, q, {.url = server.url()}, sink_for(std::nullopt));
  ASSERT_TRUE(task.join_blocking_for(5s));
  EXPECT_TRUE(server.connections().empty());
}

TEST(TranscriptionClient, ResultsBecomeEventsAndLabelledLines) {
  CaptureServer server;
  server.on_start = {R"({"text":"Transcription server connected","timestamp":1,"source":"system","is_final":true})",
                     R"({"text":"hello","source":"mic"})",
                     R"({"text":"","source":"speaker"})",
                     R"({"text":42})",
                     "not json",
                     R"({"text":"x","source":"Mic"})",
                     R"({"text":"y"})",
                     R"({"text":"alert","source":"system"})"};
  server.on_eos = {R"({"text":"bye now","source":"speaker","is_final":true})"};
  testsupport::TestApp t;
  auto database = database_with(t, {.id = "rec_1", .title = "Meeting"});
  Queues q;
  q.feed(q.mic_tx, 30);
  q.close();
  auto task = run_client(t, q, {.url = server.url()}, sink_for("rec_1", database));
  ASSERT_TRUE(task.join_blocking_for(20s));

  EXPECT_EQ(t.shell->count("transcript"), 8);  // every JSON message, the greeting too
  auto row = row_of(t, database, "rec_1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->transcript.value_or(""), "[Mic] hello\n[System] \n[Mixed] x\n[Mixed] y\n[Mixed] alert\n[System] bye now");
  EXPECT_EQ(row->title, "Meeting");
}

// After the eos the service may still answer a window it was recognising when the stop came, as a
// partial result: the page gets it as final like the flush's own, the row gets every line.
TEST(TranscriptionClient, ResultsAfterTheEosGoToThePageAsFinal) {
  CaptureServer server;
  server.on_start = {R"({"text":"during","timestamp":1,"source":"mic","is_final":false})"};
  server.on_eos = {R"({"text":"late window","timestamp":2,"source":"mic","is_final":false})",
                   R"({"text":"flushed","timestamp":3,"source":"speaker","is_final":true})"};
  testsupport::TestApp t;
  auto database = database_with(t, {.id = "rec_1"});
  Queues q;
  q.feed(q.mic_tx, 30);
  auto task = run_client(t, q, {.url = server.url()}, sink_for("rec_1", database));
  ASSERT_TRUE(t.shell->wait_for("transcript", 10s));  // read while the recording runs
  q.close();
  ASSERT_TRUE(task.join_blocking_for(20s));

  std::vector<std::string> seen;
  for (const auto& e : t.shell->events())
    if (e.name == "transcript") seen.push_back(e.payload.dump());
  const std::vector<std::string> want = {R"({"text":"during","timestamp":1,"source":"mic","is_final":false})",
                                         R"({"text":"late window","timestamp":2,"source":"mic","is_final":true})",
                                         R"({"text":"flushed","timestamp":3,"source":"speaker","is_final":true})"};
  EXPECT_EQ(seen, want);
  auto row = row_of(t, database, "rec_1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->transcript.value_or(""), "[Mic] during\n[Mic] late window\n[System] flushed");
}

// The real service with the generated speech model, the real client and a real database.
TEST(TranscriptionClient, LiveTranscriptionThroughTheRealService) {
  transcription::whisper_engine::clear_model_cache();
  testsupport::TestApp t;
  testmodel::write_model(models::ModelManager::create(t.app).models_dir() / "ggml-base.en.bin");
  auto service = std::make_shared<transcription::server::TranscriptionServer>();
  service->app_handle = t.app;
  service->port = 0;
  service->options.tick_period = 200ms;
  t.rt->block_on(service->start());

  auto database = database_with(t, {.id = "rec_live"});

  Queues q;
  for (int b = 0; b < 200; ++b) {
    Block block(960);
    for (int i = 0; i < 960; ++i) block[i] = 0.1f * std::sin(2 * 3.14159265f * 440.0f * (b * 960 + i) / 48000.0f);
    ASSERT_EQ(q.mic_tx.try_send(std::move(block)), runtime::SendResult::Sent);
  }
  const std::string url = "ws://127.0.0.1:" + std::to_string(service->bound_port()) + "/transcribe";
  auto sink = sink_for("rec_live", database);
  sink.own_service = []() -> runtime::Awaitable<bool> { co_return true; };
  auto task = run_client(t, q, {.url = url}, std::move(sink));
  ASSERT_TRUE(t.shell->wait_for("transcript", 30s, 2));  // the greeting, then the window
  q.close();
  ASSERT_TRUE(task.join_blocking_for(30s));

  auto events = t.shell->events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[1].payload["text"], "hello");
  EXPECT_EQ(events[1].payload["source"], "mic");
  EXPECT_EQ(row_of(t, database, "rec_live")->transcript.value_or(""), "[Mic] hello");

  service->shutdown_tx.reset();
  service->app_handle.reset();
  service.reset();
  for (int i = 0; i < 500 && t.app.use_count() > 2; ++i) std::this_thread::sleep_for(10ms);
  transcription::whisper_engine::clear_model_cache();
}

// A bracketed IPv6 address is connected to; a message bigger than the client's bound is refused
// as a read error instead of being taken into memory and the transcript.
TEST(TranscriptionClient, Ipv6AddressAndIncomingSizeBound) {
  CaptureServer server(0, "::1");
  server.on_start = {R"({"text":")" + std::string(2u << 20, 'a') + R"(","source":"mic"})"};
  testsupport::TestApp t;
  Queues q;
  q.feed(q.mic_tx, 30);
  q.close();
  const std::string url = server.url();
  ASSERT_EQ(url.rfind("ws://[::1]:", 0), 0u) << url;
  auto task = run_client(t, q, {.url = url});
  ASSERT_TRUE(task.join_blocking_for(20s));
  auto conns = server.connections();
  ASSERT_FALSE(conns.empty());
  EXPECT_EQ(json::parse(conns[0].front())["type"], "start");
  for (auto& e : t.shell->events()) EXPECT_LT(e.payload.dump().size(), 1u << 20) << e.name;
}

// The audio message as it reaches the socket: each sample in the shortest text of its widened
// double, laid out as the JSON library writes doubles, a non-finite one as null.
TEST(TranscriptionClient, AudioNumbersOnTheSocket) {
  CaptureServer server;
  testsupport::TestApp t;
  Queues q;
  const float values[] = {0.5f, 0.0f, -0.25f, 1.0f, 0.0001220703125f, 9.5367431640625e-07f,
                          std::numeric_limits<float>::infinity(), 0.1f};
  for (float v : values) q.feed(q.mic_tx, 1, v);
  q.close();
  auto task = run_client(t, q, {.url = server.url()}, sink_for("rec_1"));
  ASSERT_TRUE(task.join_blocking_for(20s));
  auto c = server.connections().at(0);
  auto mic = std::find_if(c.begin(), c.end(), [](auto& m) { return m.find(R"("source":"mic")") != std::string::npos; });
  ASSERT_NE(mic, c.end());
  const std::string& text = *mic;
  const std::string head = R"({"data":[)";
  const std::string tail = R"(],"rate_hz":16000,"seq":0,"session_id":"rec_1","source":"mic","t0_sec":0.0,)"
                           R"("t1_sec":0.1599999964237213,"type":"audio"})";
  ASSERT_EQ(text.rfind(head, 0), 0u);
  ASSERT_GE(text.size(), head.size() + tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  std::vector<std::string> samples;
  std::stringstream data(text.substr(head.size(), text.size() - head.size() - tail.size()));
  for (std::string item; std::getline(data, item, ',');) samples.push_back(item);
  ASSERT_EQ(samples.size(), 8u * 320u);
  const float third = (0.1f + 0.1f + 0.1f) / 3.0f;
  const std::string expected[] = {"0.5", "0.0", "-0.25", "1.0", "0.0001220703125", "9.5367431640625e-07", "null",
                                  json(static_cast<double>(third)).dump()};
  for (std::size_t i = 0; i < 8; ++i)
    for (std::size_t k : {0u, 319u}) EXPECT_EQ(samples[i * 320 + k], expected[i]) << i;
  EXPECT_EQ(expected[7], "0.10000000149011612");
}

// The writer gives the JSON library's bytes for nearly every value; where the library's digits
// differ, ours are the shortest and closest, never longer, and both read back to the same double.
TEST(TranscriptionClient, NumberWriterAgreesWithTheJsonLibrary) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::uint32_t> bits;
  std::vector<double> values = {0.0, -0.0, 1.0, -1.0, 3.0, 1e15, 1e16, 123456789012345.0, 1e-4, 1e-5, 0.00012345,
                                1.5e-300, 1.7976931348623157e308, 5e-324};
  for (int i = 0; i < 20000; ++i) {
    const std::uint32_t b = bits(rng);
    float f;
    std::memcpy(&f, &b, sizeof f);
    if (std::isfinite(f)) values.push_back(static_cast<double>(f));
  }
  int differing = 0;
  for (double v : values) {
    std::string ours;
    client::append_json_number(ours, v);
    const std::string lib = json(v).dump();
    if (ours != lib) {
      ++differing;
      EXPECT_LE(ours.size(), lib.size()) << lib;
    }
    EXPECT_EQ(json::parse(ours).get<double>(), v) << ours;
  }
  EXPECT_LT(differing, static_cast<int>(values.size()) / 100);
  std::string nan;
  client::append_json_number(nan, std::nan(""));
  EXPECT_EQ(nan, "null");
}

TEST(TranscriptionClient, LabelsAndResampling) {
  EXPECT_EQ(client::source_label("mic"), "Mic");
  EXPECT_EQ(client::source_label("speaker"), "System");
  for (auto s : {std::optional<std::string>("Mic"), std::optional<std::string>("system"),
                 std::optional<std::string>("mixed"), std::optional<std::string>()})
    EXPECT_EQ(client::source_label(s), "Mixed");

  std::vector<float> block(1000);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(i);
  auto out = audio::dsp::resample_with_aa(block, 48000, 16000);
  ASSERT_EQ(out.size(), 333u);
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_EQ(out[332], 997.0f);
  EXPECT_EQ(audio::dsp::resample_with_aa(block, 16000, 16000), block);
  EXPECT_EQ(audio::dsp::resample_with_aa(block, 16000, 32000).size(), 2000u);
}

}  // namespace
