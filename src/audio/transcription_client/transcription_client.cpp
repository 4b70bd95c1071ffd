#include "audio/transcription_client/transcription_client.h"

#include "audio/dsp/dsp.h"
#include "audio/transcription_client/json_number.h"
#include "audio/transcription_client/transcription_connection.h"
#include "core/log.h"
#include "runtime/sync.h"
#include "transcription/server.h"

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <span>
#include <cstdlib>

namespace audio::transcription_client {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using core::json;
using namespace std::chrono_literals;

namespace {

const std::shared_ptr<spdlog::logger>& transcription_log() {
  static auto l = core::logger("audio::fsm::transcription");
  return l;
}

constexpr std::uint32_t kInputRate = 48000;
constexpr std::uint32_t kOutputRate = 16000;
constexpr std::size_t kFrame = 8000;
// The input samples (48 kHz) that make one frame of kFrame samples at 16 kHz.
constexpr std::size_t kFrameInput = kFrame * (kInputRate / kOutputRate);
constexpr std::size_t kPendingCap = 160000;
constexpr auto kPingPeriod = 10s;
// Without a service of this process the audio is discarded; the recording's end is checked this often.
constexpr auto kCurrentCheck = 500ms;
constexpr std::uint64_t kBackoffStart = 250;
constexpr std::uint64_t kBackoffMax = 5000;
constexpr std::uint64_t kBackoffSlice = 500;

using detail::Ws;


json session_json(const std::optional<std::string>& id) { return id ? json(*id) : json(nullptr); }

struct Source {
  const char* name;
  runtime::Receiver<std::vector<float>>* rx;
  std::vector<float> pending;
  std::uint64_t seq = 0;
  std::uint64_t offset = 0;
};

struct Incoming {
  enum Kind { Text, Binary, End, Error } kind;
  std::string data;
};

// What the client learned of the application at its start.
struct Context {
  core::AppHandle app;
  state::TranscriptSink sink;
  std::optional<std::string> session_id;
  std::string session_text;  // the session id as JSON, written into every message
};

bool recording_current(const Context& c) {
  return !c.sink.current_recording_id || c.sink.current_recording_id->get().has_value();
}

class Client {
 public:
  Client(Context ctx, runtime::Receiver<std::vector<float>> mic, runtime::Receiver<std::vector<float>> spk,
         TranscriptionClientOptions opts, std::string url)
      : ctx_(std::move(ctx)), mic_rx_(std::move(mic)), spk_rx_(std::move(spk)), opts_(std::move(opts)),
        url_(std::move(url)) {
    sources_[0] = Source{"mic", &mic_rx_, {}, 0, 0};
    sources_[1] = Source{"speaker", &spk_rx_, {}, 0, 0};
  }

  runtime::Awaitable<void> run();

 private:
  bool queues_closed() const { return mic_rx_.is_closed() && spk_rx_.is_closed(); }
  bool queues_drained() const { return queues_closed() && mic_rx_.size() == 0 && spk_rx_.size() == 0; }
  bool buffers_empty() const { return sources_[0].pending.empty() && sources_[1].pending.empty(); }
  runtime::Awaitable<bool> backoff_wait(std::uint64_t ms);
  runtime::Awaitable<std::shared_ptr<Ws>> connect(std::string& error);
  runtime::Awaitable<void> connection(std::shared_ptr<Ws> ws);
  runtime::Awaitable<void> send_text(Ws& ws, const std::string& text, beast::error_code& ec);
  runtime::Awaitable<void> send_chunk(Ws& ws, Source& src, std::size_t count);
  runtime::Awaitable<void> frame_full(Ws& ws, Source& src);
  runtime::Awaitable<void> end_of_stream(std::shared_ptr<Ws> ws, runtime::Receiver<Incoming>& incoming);
  runtime::Awaitable<void> handle_server_text(const std::string& text, bool after_eos = false);
  void take_block(Source& src, const std::vector<float>& block);
  // Takes every block queued on either source into its buffer.
  void take_queued();

  Context ctx_;
  runtime::Receiver<std::vector<float>> mic_rx_, spk_rx_;
  TranscriptionClientOptions opts_;
  std::string url_;
  Source sources_[2];
};

runtime::Awaitable<bool> Client::backoff_wait(std::uint64_t ms) {
  std::uint64_t remaining = ms;
  while (remaining > 0) {
    const std::uint64_t slice = std::min(remaining, kBackoffSlice);
    co_await opts_.sleep(std::chrono::milliseconds(slice));
    remaining -= slice;
    if (!recording_current(ctx_)) {
      transcription_log()->info("[ASR] Recording stopped during backoff, exiting");
      co_return false;
    }
    // The audio goes on meanwhile: it waits here, within the buffers' cap, rather than in the
    // queues, whose mixer would drop what does not fit without the times knowing of it.
    take_queued();
  }
  co_return true;
}

void Client::take_queued() {
  for (auto& src : sources_) {
    std::vector<float> block;
    while (src.rx->try_recv(block) == runtime::RecvStatus::Item) take_block(src, block);
  }
}

runtime::Awaitable<std::shared_ptr<Ws>> Client::connect(std::string& error) {
  auto op = detail::connect_websocket(url_, error);
  co_return co_await std::move(op);
}

runtime::Awaitable<void> Client::send_text(Ws& ws, const std::string& text, beast::error_code& ec) {
  ws.text(true);
  co_await ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
}

// The audio message, written directly: keys in byte order as the JSON library sorts them, each
// sample widened to double in its shortest form.
std::string audio_message(std::span<const float> samples, const Source& src, const std::string& session_text) {
  std::string out;
  out.reserve(samples.size() * 24 + 160 + session_text.size());
  out += R"({"data":[)";
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (i) out += ',';
    append_json_number(out, static_cast<double>(samples[i]));
  }
  out += R"(],"rate_hz":)" + std::to_string(kOutputRate) + R"(,"seq":)" + std::to_string(src.seq) +
         R"(,"session_id":)" + session_text + R"(,"source":")" + src.name + R"(","t0_sec":)";
  append_json_number(out, static_cast<double>(static_cast<float>(src.offset) / 16000.0f));
  out += R"(,"t1_sec":)";
  append_json_number(out, static_cast<double>(static_cast<float>(src.offset + samples.size()) / 16000.0f));
  out += R"(,"type":"audio"})";
  return out;
}

runtime::Awaitable<void> Client::send_chunk(Ws& ws, Source& src, std::size_t count) {
  const std::string text = audio_message(std::span(src.pending.data(), count), src, ctx_.session_text);
  src.pending.erase(src.pending.begin(), src.pending.begin() + static_cast<std::ptrdiff_t>(count));
  transcription_log()->debug("WS TX {} seq={} samples={}", src.name, src.seq, count);
  ++src.seq;
  src.offset += count;
  beast::error_code ec;  // a lost frame still counts as sent
  co_await send_text(ws, text, ec);
}

runtime::Awaitable<void> Client::frame_full(Ws& ws, Source& src) {
  while (src.pending.size() >= kFrame) co_await send_chunk(ws, src, kFrame);
}

void Client::take_block(Source& src, const std::vector<float>& block) {
  auto out = dsp::resample_with_aa(block, kInputRate, kOutputRate);
  src.pending.insert(src.pending.end(), out.begin(), out.end());
  if (src.pending.size() > kPendingCap) {
    // The oldest audio is dropped; its time still passes, so later frames keep the times of the
    // recording's audio.
    const std::size_t dropped = src.pending.size() - kPendingCap;
    src.pending.erase(src.pending.begin(), src.pending.begin() + static_cast<std::ptrdiff_t>(dropped));
    src.offset += dropped;
  }
}

runtime::Awaitable<void> Client::handle_server_text(const std::string& text, bool after_eos) {
  transcription_log()->debug("[ASR] RX: {}", text);
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded()) co_return;
  // A result read after the eos is one of the stopped recording's last: besides the flush's own,
  // the service may still answer a window it was recognising when the stop came, and marks that
  // one partial. It goes to the page as final, which tells it from the next recording's results.
  if (after_eos && value.is_object() && value.contains("text")) value["is_final"] = true;
  try {
    ctx_.app->emit("transcript", value);
  } catch (const std::exception&) {
    // Events are best effort: one that cannot be delivered must not end the client's reading.
  }
  if (!value.is_object()) co_return;
  auto t = value.find("text");
  if (t == value.end() || !t->is_string()) co_return;
  std::optional<std::string> source;
  auto s = value.find("source");
  if (s != value.end() && s->is_string()) source = s->get<std::string>();
  // The service's greeting is no speech of the recording; other system results are kept.
  if (source == "system" && t->get<std::string>() == transcription::server::kGreeting) co_return;
  // A line belongs to the recording whose audio it was, also when it arrives after that recording
  // stopped (the final results of the last audio do).
  if (!ctx_.sink.append_line || !ctx_.sink.current_recording_id) co_return;
  auto id = ctx_.session_id;
  if (!id) co_return;
  std::string line = "[" + source_label(source) + "] " + t->get<std::string>();
  try {
    co_await ctx_.sink.append_line(std::move(*id), std::move(line));
  } catch (const std::exception&) {
    // A line the database cannot take must not end the client's reading; the page had it as an event.
  }
}

runtime::Awaitable<void> Client::end_of_stream(std::shared_ptr<Ws> ws, runtime::Receiver<Incoming>& incoming) {
  // The last blocks of the recording may still wait in the closed queues: they are sent too.
  take_queued();
  for (auto& src : sources_) co_await frame_full(*ws, src);
  for (auto& src : sources_)
    if (!src.pending.empty()) co_await send_chunk(*ws, src, src.pending.size());
  transcription_log()->info("[ASR] TX: sending EOS (mic_left=0, spk_left=0)");
  json eos = json::object();
  eos["op"] = "eos";
  eos["session_id"] = session_json(ctx_.session_id);
  eos["type"] = "control";
  const std::string text = eos.dump();
  transcription_log()->info("[ASR] TX: control/eos {}", json(text).dump());
  beast::error_code ec;
  co_await send_text(*ws, text, ec);
  if (ec) co_return;
  // The service answers the rest of each source after the eos, then closes: read until then.
  const auto deadline = runtime::Clock::now() + opts_.final_results_wait;
  for (;;) {
    Incoming item;
    if (co_await incoming.recv_until(item, deadline) != runtime::RecvStatus::Item) break;
    if (item.kind == Incoming::Text) co_await handle_server_text(item.data, true);
    else if (item.kind != Incoming::Binary) break;
  }
}

runtime::Awaitable<void> Client::connection(std::shared_ptr<Ws> ws) {
  const std::string start = [&] {
    json j = json::object();
    j["format"] = "json-f32";
    j["rate_hz"] = kOutputRate;
    j["session_id"] = session_json(ctx_.session_id);
    j["sources"] = json::array({"mic", "speaker"});
    j["type"] = "start";
    return j.dump();
  }();
  // Closes the socket however this ends, an abort included, so the reader stops too.
  struct Closer {
    std::shared_ptr<Ws> ws;
    ~Closer() {
      beast::error_code ignore;
      beast::get_lowest_layer(*ws).socket().shutdown(tcp::socket::shutdown_both, ignore);
      beast::get_lowest_layer(*ws).socket().close(ignore);
    }
  } closer{ws};
  beast::error_code ec;
  co_await send_text(*ws, start, ec);
  transcription_log()->info("WS connected to {} (16k f32, 0.5s frames)", url_);

  // The reader runs beside the loop on the same strand and hands over what arrives.
  auto channel = runtime::channel<Incoming>(1024);
  runtime::Receiver<Incoming> incoming = std::move(channel.second);
  auto ex = co_await asio::this_coro::executor;
  auto reader = [ws, tx = std::move(channel.first)]() mutable -> runtime::Awaitable<void> {
    for (;;) {
      beast::flat_buffer buf;
      beast::error_code rec;
      co_await ws->async_read(buf, asio::redirect_error(asio::use_awaitable, rec));
      if (rec) {
        const bool end = rec == websocket::error::closed || rec == asio::error::eof;
        tx.try_send(Incoming{end ? Incoming::End : Incoming::Error, rec.message()});
        co_return;
      }
      tx.try_send(Incoming{ws->got_text() ? Incoming::Text : Incoming::Binary, beast::buffers_to_string(buf.data())});
    }
  };
  asio::co_spawn(ex, std::move(reader), asio::detached);

  // The blocks are taken a frame at a time: a wait ends when a frame's worth of either source is
  // queued, a message arrives, a queue closes or the next ping is due, not at every mixer batch.
  for (auto& src : sources_) src.rx->wake_at(kFrameInput, [](const std::vector<float>& b) { return b.size(); });
  auto next_ping = runtime::Clock::now();
  // What waited for the connection goes first.
  for (auto& src : sources_) co_await frame_full(*ws, src);
  for (;;) {
    for (auto& src : sources_) {
      std::vector<float> block;
      while (src.rx->try_recv(block) == runtime::RecvStatus::Item) {
        take_block(src, block);
        co_await frame_full(*ws, src);
      }
    }
    Incoming item;
    bool leave = false;
    while (!leave && incoming.try_recv(item) == runtime::RecvStatus::Item) {
      if (item.kind == Incoming::Text) {
        co_await handle_server_text(item.data);
      } else if (item.kind == Incoming::Binary) {
        transcription_log()->debug("WS RX binary {} bytes (ignored)", item.data.size());
      } else {
        if (item.kind == Incoming::Error) transcription_log()->warn("WS read error: {}", item.data);
        leave = true;
      }
    }
    if (leave) break;
    if (runtime::Clock::now() >= next_ping) {
      next_ping += kPingPeriod;
      beast::error_code pec;
      const websocket::ping_data empty;
      co_await ws->async_ping(empty, asio::redirect_error(asio::use_awaitable, pec));
      if (pec) {
        transcription_log()->warn("WS ping failed: {}", pec.message());
        break;
      }
    }
    if (queues_closed()) {
      co_await end_of_stream(ws, incoming);
      break;
    }
    // Sleeps until a block, a message or the close of a queue arrives, or the next ping is due.
    co_await runtime::wait_any_until(next_ping, mic_rx_, spk_rx_, incoming);
  }
  // Leaving drops the connection without a Close frame.
}

runtime::Awaitable<void> Client::run() {
  std::uint64_t backoff = kBackoffStart;
  for (;;) {
    if (!recording_current(ctx_)) {
      transcription_log()->info("[ASR] Recording stopped, exiting transcription loop");
      co_return;
    }
    if (queues_drained() && buffers_empty()) co_return;
    std::string error;
    auto ws = co_await connect(error);
    if (!ws) {
      transcription_log()->warn("WS connect failed: {} (backing off {}ms)", error, backoff);
      if (!co_await backoff_wait(backoff)) co_return;
      backoff = std::min(backoff * 2, kBackoffMax);
      continue;
    }
    backoff = kBackoffStart;
    co_await connection(std::move(ws));
  }
}

// Discards the session's audio until it ends: used when no service of this process listens.
runtime::Awaitable<void> drain(Context ctx, runtime::Receiver<std::vector<float>> mic,
                               runtime::Receiver<std::vector<float>> spk) {
  while (recording_current(ctx) && !(mic.is_closed() && spk.is_closed())) {
    std::vector<float> block;
    while (mic.try_recv(block) == runtime::RecvStatus::Item) {
    }
    while (spk.try_recv(block) == runtime::RecvStatus::Item) {
    }
    co_await runtime::wait_any_until(runtime::Clock::now() + kCurrentCheck, mic, spk);
  }
}

}  // namespace

std::string source_label(const std::optional<std::string>& source) {
  if (source == "mic") return "Mic";
  if (source == "speaker") return "System";
  return "Mixed";
}

runtime::Awaitable<void> connect_to_transcription_server(core::AppHandle app,
                                                         runtime::Receiver<std::vector<float>> process_mic_rx,
                                                         runtime::Receiver<std::vector<float>> process_speaker_rx,
                                                         state::TranscriptSink transcript,
                                                         TranscriptionClientOptions options) {
  Context ctx;
  ctx.app = app;
  ctx.sink = std::move(transcript);
  // Waits for the recording's start to finish, which starts this process's service on the first one.
  bool own_service = false;
  if (ctx.sink.own_service) {
    auto ask = ctx.sink.own_service();
    own_service = co_await std::move(ask);
  }
  if (ctx.sink.current_recording_id) ctx.session_id = ctx.sink.current_recording_id->get();
  ctx.session_text = session_json(ctx.session_id).dump();
  std::string url = kDefaultTranscribeUrl;
  bool configured = false;
  if (options.url) {
    url = *options.url;
    configured = true;
  } else if (const char* env = std::getenv("TRANSCRIBE_WS_URL"); env && *env) {
    url = env;
    configured = true;
  }
  if (!options.sleep) options.sleep = [](std::chrono::milliseconds d) { return runtime::sleep_for(d); };

  if (!own_service && !configured) {
    // Whatever else listens on the service's port is not ours: the audio stays here.
    transcription_log()->warn("[ASR] The transcription service is not running; no live transcription for this recording");
    co_await drain(std::move(ctx), std::move(process_mic_rx), std::move(process_speaker_rx));
    co_return;
  }
  auto client = std::make_shared<Client>(std::move(ctx), std::move(process_mic_rx), std::move(process_speaker_rx),
                                         std::move(options), std::move(url));
  co_await client->run();
}

}  // namespace audio::transcription_client
