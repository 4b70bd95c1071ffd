#include "transcription/server.h"

#include "core/error.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/samples.h"
#include "core/time.h"
#include "runtime/channel.h"
#include "transcription/audio_message.h"
#include "transcription/whisper_engine.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <cmath>
#include <cstring>
#include <deque>
#include <system_error>

namespace transcription::server {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static auto l = core::logger("transcription::server");
  return l;
}

constexpr float kRmsThreshold = 0.003f;
constexpr float kEnergyThreshold = 0.00001f;
constexpr float kSilenceThreshold = 0.0001f;
// Messages read ahead of the session; beyond this (or the options' byte limit) the reader waits,
// so frames wait in the connection as they would without a reader.
constexpr int kMaxQueuedMessages = 256;

std::int64_t now_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct RouteContext {
  core::AppHandle app;
  std::optional<fs::path> model_path;
  std::shared_ptr<SpeechBackend> backend;
  SessionOptions options;
  std::shared_ptr<std::atomic<int>> live_sessions;
};

using WebSocket = websocket::stream<beast::tcp_stream>;

// One item for the session loop: a whole incoming message, a tick, or the end of the input.
struct Incoming {
  enum Kind { Text, Binary, Tick, Closed, Ended } kind;
  std::string data;
};

struct Stats {
  float rms = 0;
  float energy = 0;
};

Stats stats_of(const std::vector<float>& s) {
  Stats st;
  st.energy = core::mean_square(s);
  st.rms = std::sqrt(st.energy);
  return st;
}

float zero_crossing_rate(const std::vector<float>& s) {
  if (s.size() < 2) return 0;
  std::size_t n = 0;
  for (std::size_t i = 1; i < s.size(); ++i)
    if ((s[i - 1] >= 0) != (s[i] >= 0)) ++n;
  return static_cast<float>(n) / static_cast<float>(s.size());
}

void append_capped(std::deque<float>& buf, const float* data, std::size_t n, std::size_t cap) {
  buf.insert(buf.end(), data, data + n);
  if (buf.size() > cap) buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(buf.size() - cap));
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(WebSocket ws, std::shared_ptr<const RouteContext> ctx) : ws_(std::move(ws)), ctx_(std::move(ctx)) {
    ++*ctx_->live_sessions;
  }
  ~Session() { --*ctx_->live_sessions; }

  runtime::Awaitable<void> run();

 private:
  runtime::Awaitable<void> prepare();
  runtime::Awaitable<void> read_loop(runtime::Sender<Incoming> tx, runtime::Receiver<std::monostate> room);
  runtime::Awaitable<void> tick_loop(runtime::Sender<Incoming> tx);
  // False when the session ends.
  runtime::Awaitable<bool> on_text(std::string text);
  void on_binary(const std::string& data);
  void on_audio(AudioMessage m);
  // Each message the session takes makes room: the reader waits for that while it is behind.
  void dequeued(const std::string& data) {
    --queued_;
    queued_bytes_ -= data.size();
    room_tx_.try_send(std::monostate{});
  }
  bool behind() const {
    return queued_.load() >= kMaxQueuedMessages || queued_bytes_.load() >= ctx_->options.max_read_ahead_bytes;
  }
  runtime::Awaitable<void> on_tick();
  runtime::Awaitable<void> flush();
  runtime::Awaitable<void> take_window(std::deque<float>& buf, bool mic);
  runtime::Awaitable<std::optional<std::string>> recognise(std::vector<float> samples, bool log_errors);
  runtime::Awaitable<void> send_result(std::string text, const char* source, bool is_final);
  runtime::Awaitable<void> send_text(std::string text);

  WebSocket ws_;
  std::shared_ptr<const RouteContext> ctx_;
  std::deque<float> mic_buffer_;
  std::deque<float> speaker_buffer_;
  std::shared_ptr<Model> model_;
  std::unique_ptr<Recognizer> state_;
  std::uint32_t tick_count_ = 0;
  std::atomic<int> queued_{0};
  std::atomic<std::size_t> queued_bytes_{0};
  std::atomic<bool> tick_pending_{false};
  std::atomic<bool> stopping_{false};
  runtime::Sender<std::monostate> room_tx_;
  // Owned by the session, which the reader and the tick task keep alive while they run.
  asio::cancellation_signal stop_reader_, stop_ticks_;
};

runtime::Awaitable<void> Session::prepare() {
  auto& backend = *ctx_->backend;
  auto& rt = ctx_->app->runtime();
  std::optional<fs::path> path = ctx_->model_path;
  bool discovered = false;
  if (path) {
    std::error_code ec;
    if (!fs::exists(*path, ec)) path.reset();
  } else {
    auto app = ctx_->app;
    auto be = ctx_->backend;
    auto find = [app, be] { return be->find_model(app); };
    path = co_await rt.spawn_blocking(std::move(find));
    discovered = true;
  }
  if (path) {
    auto be = ctx_->backend;
    auto p = *path;
    auto load = [be, p]() -> std::pair<std::shared_ptr<Model>, std::string> {
      try {
        return {be->load(p), {}};
      } catch (const std::exception& e) {
        return {nullptr, e.what()};
      }
    };
    auto loaded = co_await rt.spawn_blocking(std::move(load));
    if (loaded.first) {
      model_ = std::move(loaded.first);
      log()->info(discovered ? "Loaded discovered model for session" : "Whisper model loaded once for this session");
    } else {
      log()->warn("{}{}", discovered ? "Failed to load discovered model: " : "Failed to load Whisper model: ",
                  loaded.second);
      // The session goes on without recognition; the page says why instead of a silent transcript.
      try {
        ctx_->app->emit(kModelErrorEvent, core::json{{"model", core::paths::path_text(path->filename())},
                                                     {"error", loaded.second}});
      } catch (const std::exception&) {
      }
    }
  }
  if (model_) {
    try {
      state_ = backend.create_state(model_);
      log()->info("Created Whisper state once for session (will reuse for all transcriptions)");
    } catch (const std::exception& e) {
      log()->warn("Failed to create Whisper state: {}", e.what());
    }
  }
}

runtime::Awaitable<void> Session::read_loop(runtime::Sender<Incoming> tx, runtime::Receiver<std::monostate> room) {
  auto self = shared_from_this();
  const std::size_t limit = ctx_->options.max_message_bytes;
  for (;;) {
    std::string msg;
    bool oversized = false;
    beast::flat_buffer buf;
    beast::error_code ec;
    do {
      co_await ws_.async_read_some(buf, 1 << 16, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      if (!oversized && msg.size() + buf.size() <= limit) {
        msg.append(static_cast<const char*>(buf.data().data()), buf.size());
      } else {
        oversized = true;
        msg.clear();
      }
      buf.consume(buf.size());
    } while (!ws_.is_message_done());
    if (ec) {
      log()->debug("[TranscriptServer] WebSocket read ended: {}", ec.message());
      tx.try_send(Incoming{ec == websocket::error::closed ? Incoming::Closed : Incoming::Ended, {}});
      co_return;
    }
    if (oversized) {
      log()->debug("Ignoring a message larger than {} bytes", limit);
      continue;
    }
    ++queued_;
    queued_bytes_ += msg.size();
    tx.try_send(Incoming{ws_.got_text() ? Incoming::Text : Incoming::Binary, std::move(msg)});
    // Back-pressure: nothing more is read while the session is behind; the session's end closes
    // the room channel.
    while (behind() && !stopping_) {
      auto made = co_await room.recv();
      if (!made) co_return;
    }
    if (stopping_) co_return;
  }
}

runtime::Awaitable<void> Session::tick_loop(runtime::Sender<Incoming> tx) {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  runtime::Interval interval(ex, ctx_->options.tick_period, true);
  while (!stopping_) {
    co_await interval.tick();
    // A tick still waiting to be handled absorbs the ones that fall due meanwhile.
    if (!tick_pending_.exchange(true)) tx.try_send(Incoming{Incoming::Tick, {}});
  }
}

runtime::Awaitable<void> Session::send_text(std::string text) {
  beast::error_code ec;
  ws_.text(true);
  co_await ws_.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
}

runtime::Awaitable<void> Session::send_result(std::string text, const char* source, bool is_final) {
  std::string out;
  try {
    out = to_json_text(TranscriptionResult{std::move(text), now_millis(), source, is_final});
  } catch (const std::exception&) {
    co_return;
  }
  co_await send_text(std::move(out));
}

runtime::Awaitable<std::optional<std::string>> Session::recognise(std::vector<float> samples, bool log_errors) {
  if (!state_) co_return std::nullopt;
  Recognizer* rec = state_.get();
  auto shared = std::make_shared<std::vector<float>>(std::move(samples));
  // Recognition runs on the blocking pool so that no network thread waits for it; the session
  // itself waits, so frames that arrive meanwhile stay queued.
  auto run = [rec, shared]() -> std::pair<bool, std::string> {
    try {
      return {true, rec->transcribe(*shared, "en")};
    } catch (const std::exception& e) {
      return {false, e.what()};
    }
  };
  auto r = co_await ctx_->app->runtime().spawn_blocking(std::move(run));
  if (!r.first) {
    if (log_errors) log()->warn("Transcription failed: {}", r.second);
    co_return std::nullopt;
  }
  co_return std::move(r.second);
}

runtime::Awaitable<void> Session::take_window(std::deque<float>& buf, bool mic) {
  const std::size_t window_size = ctx_->options.window_size;
  if (buf.size() < window_size) co_return;
  std::vector<float> window(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(window_size));
  buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(window_size));
  const Stats st = stats_of(window);
  const float rms_min = mic ? kRmsThreshold : 0.5f * kRmsThreshold;
  const float energy_min = mic ? kEnergyThreshold : 0.5f * kEnergyThreshold;
  if (!(st.rms > rms_min && st.energy > energy_min)) co_return;
  if (mic) {
    const float zcr = zero_crossing_rate(window);
    if (zcr < 0.005f || zcr > 0.3f) log()->debug("Unusual ZCR {:.4f} for potential voice - allowing anyway", zcr);
    log()->debug("Voice detected - transcribing {} mic samples, RMS: {:.4f}", window.size(), st.rms);
  } else {
    log()->debug("Audio detected - transcribing {} speaker samples, RMS: {:.4f}", window.size(), st.rms);
  }
  if (!state_) co_return;
  auto text = co_await recognise(std::move(window), true);
  if (!text) co_return;
  if (text->empty()) {
    log()->debug("Empty transcription result");
    co_return;
  }
  if (is_likely_hallucination(*text)) {
    log()->debug("Filtered {} hallucination: '{}'", mic ? "mic" : "speaker", *text);
    co_return;
  }
  log()->debug("{}{}", mic ? "[Mic] " : "[Speaker] ", *text);
  co_await send_result(std::move(*text), mic ? "mic" : "speaker", false);
}

runtime::Awaitable<void> Session::on_tick() {
  ++tick_count_;
  if (tick_count_ % 10 == 0 && ctx_->options.memory_probe)
    ctx_->options.memory_probe("transcription-tick-" + std::to_string(tick_count_));
  co_await take_window(mic_buffer_, true);
  co_await take_window(speaker_buffer_, false);
}

runtime::Awaitable<void> Session::flush() {
  for (bool mic : {true, false}) {
    auto& buf = mic ? mic_buffer_ : speaker_buffer_;
    if (buf.empty()) continue;
    std::vector<float> all(buf.begin(), buf.end());
    buf.clear();
    auto text = co_await recognise(std::move(all), false);
    if (text && !text->empty()) co_await send_result(std::move(*text), mic ? "mic" : "speaker", true);
  }
  beast::error_code ec;
  const websocket::close_reason no_code{};
  co_await ws_.async_close(no_code, asio::redirect_error(asio::use_awaitable, ec));
}

void Session::on_binary(const std::string& data) {
  const std::size_t n = data.size() / 4;
  std::vector<float> samples(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t bits = static_cast<std::uint32_t>(static_cast<unsigned char>(data[4 * i])) |
                         static_cast<std::uint32_t>(static_cast<unsigned char>(data[4 * i + 1])) << 8 |
                         static_cast<std::uint32_t>(static_cast<unsigned char>(data[4 * i + 2])) << 16 |
                         static_cast<std::uint32_t>(static_cast<unsigned char>(data[4 * i + 3])) << 24;
    std::memcpy(&samples[i], &bits, 4);
  }
  append_capped(mic_buffer_, samples.data(), n, ctx_->options.max_buffer_size);
}

void Session::on_audio(AudioMessage m) {
  const auto& samples = m.samples;
  if (samples.empty()) return;
  const Stats st = stats_of(samples);
  float peak = 0;
  for (float x : samples) peak = std::max(peak, std::fabs(x));
  log()->debug("Received {} audio chunk, {} samples, RMS: {:.4f}, Max: {:.4f}", m.source, samples.size(), st.rms, peak);
  if (st.rms < kSilenceThreshold) {
    log()->debug("Ignoring silent audio (RMS {:.4f} < {:.4f})", st.rms, kSilenceThreshold);
    return;
  }
  const std::size_t cap = ctx_->options.max_buffer_size;
  if (m.source == "mic") append_capped(mic_buffer_, samples.data(), samples.size(), cap);
  else if (m.source == "speaker") append_capped(speaker_buffer_, samples.data(), samples.size(), cap);
}

runtime::Awaitable<bool> Session::on_text(std::string text) {
  // The client's audio messages, nearly all of the traffic, are read without a JSON tree.
  if (auto audio = read_audio_message(text)) {
    on_audio(std::move(*audio));
    co_return true;
  }
  core::json j = core::json::parse(text, nullptr, false);
  if (j.is_discarded()) {
    if (text == "ping") {
      std::string pong = "pong";
      co_await send_text(std::move(pong));
    }
    co_return true;
  }
  if (!j.is_object()) co_return true;
  auto type_it = j.find("type");
  if (type_it == j.end() || !type_it->is_string()) co_return true;
  const std::string type = type_it->get<std::string>();
  if (type == "start") {
    std::string dumped;
    try {
      dumped = j.dump();
    } catch (const std::exception&) {
      dumped = text;
    }
    log()->info("WS start received: {}", dumped);
  } else if (type == "audio") {
    auto data_it = j.find("data");
    if (data_it == j.end() || !data_it->is_array()) co_return true;
    AudioMessage m;
    m.samples.reserve(data_it->size());
    for (const auto& v : *data_it)
      if (v.is_number()) m.samples.push_back(static_cast<float>(v.get<double>()));
    auto src_it = j.find("source");
    m.source = src_it != j.end() && src_it->is_string() ? src_it->get<std::string>() : "mixed";
    on_audio(std::move(m));
  } else if (type == "control") {
    auto op = j.find("op");
    const std::string* op_text = op != j.end() ? op->get_ptr<const std::string*>() : nullptr;
    const bool eos = op_text && *op_text == "eos";
    if (eos) {
      co_await flush();
      co_return false;
    }
  }
  co_return true;
}

runtime::Awaitable<void> Session::run() {
  auto self = shared_from_this();
  log()->info("[TranscriptServer] New WebSocket connection established");
  co_await prepare();

  auto ex = co_await asio::this_coro::executor;
  auto channel = runtime::channel<Incoming>(kMaxQueuedMessages + 16);
  runtime::Sender<Incoming> tx = std::move(channel.first);
  runtime::Receiver<Incoming> rx = std::move(channel.second);
  asio::co_spawn(ex, tick_loop(tx), asio::bind_cancellation_slot(stop_ticks_.slot(), asio::detached));

  std::string greeting = kGreeting;
  co_await send_result(std::move(greeting), "system", true);

  auto room = runtime::channel<std::monostate>(1);
  room_tx_ = std::move(room.first);
  asio::co_spawn(ex, read_loop(std::move(tx), std::move(room.second)),
                 asio::bind_cancellation_slot(stop_reader_.slot(), asio::detached));

  for (;;) {
    auto item = co_await rx.recv();
    if (!item) break;
    if (item->kind == Incoming::Tick) {
      tick_pending_ = false;
      co_await on_tick();
    } else if (item->kind == Incoming::Text) {
      dequeued(item->data);
      std::string text = std::move(item->data);
      const bool go_on = co_await on_text(std::move(text));
      if (!go_on) break;
    } else if (item->kind == Incoming::Binary) {
      dequeued(item->data);
      on_binary(item->data);
    } else {
      if (item->kind == Incoming::Closed) log()->info("[TranscriptServer] WebSocket received close message");
      break;
    }
  }

  stopping_ = true;
  room_tx_.reset();
  stop_ticks_.emit(asio::cancellation_type::terminal);
  stop_reader_.emit(asio::cancellation_type::terminal);
  beast::error_code ec;
  beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
  beast::get_lowest_layer(ws_).socket().close(ec);
  log()->info("[TranscriptServer] WebSocket handler closing, connection ended");
  // The state goes before the model it was created from.
  state_.reset();
  model_.reset();
}

template <class Body>
http::response<http::string_body> plain(http::status status, const http::request<Body>& req, std::string body) {
  http::response<http::string_body> res{status, req.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

runtime::Awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const RouteContext> ctx) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buf;
  for (;;) {
    http::request<http::string_body> req;
    beast::error_code ec;
    // Covers the request and its answer: a silent or half-sent request does not hold the socket.
    stream.expires_after(ctx->options.http_idle_timeout);
    co_await http::async_read(stream, buf, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    std::string_view target = req.target();
    std::string_view path = target.substr(0, target.find('?'));
    http::response<http::string_body> res;
    if (path == "/transcribe") {
      if (req.method() != http::verb::get) {
        res = plain(http::status::method_not_allowed, req, "Method Not Allowed");
        res.set(http::field::allow, "GET");
      } else if (websocket::is_upgrade(req)) {
        // The WebSocket layer keeps its own timeouts from here on.
        stream.expires_never();
        WebSocket ws(std::move(stream));
        ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        // No limit at the protocol layer: the session reads messages in pieces and drops one
        // that is larger than its own limit, so an oversized message never ends the session.
        ws.read_message_max(0);
        ws.auto_fragment(false);
        co_await ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        auto session = std::make_shared<Session>(std::move(ws), ctx);
        co_await session->run();
        co_return;
      } else {
        res = plain(http::status::upgrade_required, req, "Expected a WebSocket upgrade");
        res.set(http::field::upgrade, "websocket");
      }
    } else if (path == "/health") {
      if (req.method() != http::verb::get) {
        res = plain(http::status::method_not_allowed, req, "Method Not Allowed");
        res.set(http::field::allow, "GET");
      } else {
        res = plain(http::status::ok, req, "OK");
      }
    } else {
      res = plain(http::status::not_found, req, "Not Found");
    }
    const bool keep = res.keep_alive();
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !keep) break;
  }
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

runtime::Awaitable<void> serve(std::shared_ptr<tcp::acceptor> acceptor, runtime::OneShotReceiver<std::monostate> shutdown,
                               std::shared_ptr<const RouteContext> ctx, asio::io_context& io) {
  for (;;) {
    auto accept = acceptor->async_accept(asio::make_strand(io), asio::as_tuple(asio::use_awaitable));
    auto stop = shutdown.wait();
    auto r = co_await (std::move(accept) || std::move(stop));
    if (r.index() == 1) break;
    auto& accepted = std::get<0>(r);
    const auto ec = std::get<0>(accepted);
    tcp::socket socket = std::move(std::get<1>(accepted));
    if (ec) {
      if (ec == asio::error::operation_aborted) break;
      // Running out of descriptors and similar passing faults: pause instead of spinning.
      co_await runtime::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    auto ex = socket.get_executor();
    asio::co_spawn(ex, serve_connection(std::move(socket), ctx), asio::detached);
  }
  beast::error_code ec;
  acceptor->close(ec);
}

class WhisperRecognizer : public Recognizer {
 public:
  explicit WhisperRecognizer(std::unique_ptr<whisper_engine::EngineState> st) : st_(std::move(st)) {}
  std::string transcribe(const std::vector<float>& samples, const std::string& language) override {
    return whisper_engine::transcribe_with_state(*st_, samples, language);
  }

 private:
  std::unique_ptr<whisper_engine::EngineState> st_;
};

// The whisper.cpp context behind the service's opaque model.
struct WhisperModel : Model {
  explicit WhisperModel(std::shared_ptr<whisper_engine::SpeechContext> c) : context(std::move(c)) {}
  std::shared_ptr<whisper_engine::SpeechContext> context;
};

class WhisperBackend : public SpeechBackend {
 public:
  std::optional<fs::path> find_model(const core::AppHandle& app) override {
    return whisper_engine::find_best_available_model(app);
  }
  std::shared_ptr<Model> load(const fs::path& path) override {
    return std::make_shared<WhisperModel>(whisper_engine::load_model(path));
  }
  std::unique_ptr<Recognizer> create_state(const std::shared_ptr<Model>& model) override {
    auto* whisper = dynamic_cast<WhisperModel*>(model.get());
    if (!whisper) throw core::Error("not a whisper.cpp model");
    return std::make_unique<WhisperRecognizer>(whisper_engine::EngineState::create(whisper->context));
  }
};

}  // namespace

std::string to_json_text(const TranscriptionResult& r) {
  core::ojson j;
  j["text"] = r.text;
  j["timestamp"] = r.timestamp;
  j["source"] = r.source;
  j["is_final"] = r.is_final;
  return j.dump();
}

std::shared_ptr<SpeechBackend> whisper_backend() {
  static auto b = std::make_shared<WhisperBackend>();
  return b;
}

runtime::Awaitable<void> TranscriptionServer::start() {
  auto signal = runtime::oneshot<std::monostate>();
  shutdown_tx = std::move(signal.first);
  runtime::OneShotReceiver<std::monostate> rx = std::move(signal.second);

  auto ctx = std::make_shared<RouteContext>();
  ctx->app = app_handle;
  ctx->backend = backend ? backend : whisper_backend();
  ctx->options = options;
  ctx->live_sessions = live_sessions_;
  if (model_path) {
    log()->info("Using configured model path: {}", model_path->string());
    ctx->model_path = model_path;
  } else {
    auto app = app_handle;
    auto be = ctx->backend;
    auto find = [app, be] { return be->find_model(app); };
    ctx->model_path = co_await app_handle->runtime().spawn_blocking(std::move(find));
    if (ctx->model_path) log()->info("Found Whisper model at: \"{}\"", ctx->model_path->string());
    else log()->warn("No Whisper model found. Please download one from Settings → Models");
  }

  const std::string address = "127.0.0.1:" + std::to_string(port);
  log()->info("Starting transcription server on {}", address);

  auto& io = app_handle->runtime().context();
  beast::error_code ec;
  tcp::resolver resolver(io);
  auto results = resolver.resolve("127.0.0.1", std::to_string(port),
                                  tcp::resolver::numeric_host | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) throw core::Error("could not resolve to any address");
  auto acceptor = std::make_shared<tcp::acceptor>(asio::make_strand(io));
  std::string last_error = "could not resolve to any address";
  bool bound = false;
  for (const auto& entry : results) {
    beast::error_code e;
    acceptor->open(entry.endpoint().protocol(), e);
    if (!e) acceptor->set_option(asio::socket_base::reuse_address(true), e);
    if (!e) acceptor->bind(entry.endpoint(), e);
    if (!e) acceptor->listen(asio::socket_base::max_listen_connections, e);
    if (!e) {
      bound = true;
      break;
    }
    last_error = e.message();
    beast::error_code ignore;
    acceptor->close(ignore);
  }
  if (!bound) throw core::Error(last_error);
  bound_port_ = acceptor->local_endpoint().port();

  asio::co_spawn(acceptor->get_executor(), serve(acceptor, std::move(rx), ctx, io), asio::detached);
}

runtime::Awaitable<std::shared_ptr<TranscriptionServer>> start_transcription_service(
    core::AppHandle app, std::function<void(const std::string&)> memory_probe) {
  auto srv = std::make_shared<TranscriptionServer>();
  srv->app_handle = app;
  srv->port = kDefaultPort;
  srv->options.memory_probe = std::move(memory_probe);
  try {
    co_await srv->start();
  } catch (const std::exception&) {
    co_return nullptr;
  }
  co_return srv;
}

}  // namespace transcription::server
