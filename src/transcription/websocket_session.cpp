// A session's connection: the WebSocket that carries the client's messages to the session and its
// results back, a reader that reads ahead of the session up to a limit, and the session's ticks.
#include "transcription/websocket_session.h"

#include "runtime/channel.h"

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>

namespace transcription::server::detail {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Messages read ahead of the session; beyond this (or the options' byte limit) the reader waits,
// so frames wait in the connection as they would without a reader.
constexpr int kMaxQueuedMessages = 256;

using WebSocket = websocket::stream<beast::tcp_stream>;

// One item for the session loop: a whole incoming message, a tick, or the end of the input.
struct Incoming {
  enum Kind { Text, Binary, Tick, Closed, Ended } kind;
  std::string data;
};

class WebSocketSession final : public Session {
 public:
  WebSocketSession(WebSocket ws, std::shared_ptr<const RouteContext> ctx)
      : Session(std::move(ctx)), ws_(std::move(ws)) {}

  runtime::Awaitable<void> run();

 private:
  runtime::Awaitable<void> read_loop(runtime::Sender<Incoming> tx, runtime::Receiver<std::monostate> room);
  runtime::Awaitable<void> tick_loop(runtime::Sender<Incoming> tx);
  // Each message the session takes makes room: the reader waits for that while it is behind.
  void dequeued(const std::string& data) {
    --queued_;
    queued_bytes_ -= data.size();
    room_tx_.try_send(std::monostate{});
  }
  bool behind() const {
    return queued_.load() >= kMaxQueuedMessages || queued_bytes_.load() >= ctx_->options.max_read_ahead_bytes;
  }
  runtime::Awaitable<void> send_text(std::string text) override;
  runtime::Awaitable<void> close() override;

  WebSocket ws_;
  std::atomic<int> queued_{0};
  std::atomic<std::size_t> queued_bytes_{0};
  std::atomic<bool> tick_pending_{false};
  std::atomic<bool> stopping_{false};
  runtime::Sender<std::monostate> room_tx_;
  // Owned by the session, which the reader and the tick task keep alive while they run.
  asio::cancellation_signal stop_reader_, stop_ticks_;
};

runtime::Awaitable<void> WebSocketSession::read_loop(runtime::Sender<Incoming> tx, runtime::Receiver<std::monostate> room) {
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

runtime::Awaitable<void> WebSocketSession::tick_loop(runtime::Sender<Incoming> tx) {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  runtime::Interval interval(ex, ctx_->options.tick_period, true);
  while (!stopping_) {
    co_await interval.tick();
    // A tick still waiting to be handled absorbs the ones that fall due meanwhile.
    if (!tick_pending_.exchange(true)) tx.try_send(Incoming{Incoming::Tick, {}});
  }
}

runtime::Awaitable<void> WebSocketSession::send_text(std::string text) {
  beast::error_code ec;
  ws_.text(true);
  co_await ws_.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
}

runtime::Awaitable<void> WebSocketSession::close() {
  beast::error_code ec;
  const websocket::close_reason no_code{};
  co_await ws_.async_close(no_code, asio::redirect_error(asio::use_awaitable, ec));
}

runtime::Awaitable<void> WebSocketSession::run() {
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
  release_model();
}

}  // namespace

runtime::Awaitable<void> run_websocket_session(beast::tcp_stream& stream, const http::request<http::string_body>& req,
                                               std::shared_ptr<const RouteContext> ctx) {
  // The WebSocket layer keeps its own timeouts from here on.
  stream.expires_never();
  WebSocket ws(std::move(stream));
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  // No limit at the protocol layer: the session reads messages in pieces and drops one
  // that is larger than its own limit, so an oversized message never ends the session.
  ws.read_message_max(0);
  ws.auto_fragment(false);
  beast::error_code ec;
  co_await ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  auto session = std::make_shared<WebSocketSession>(std::move(ws), std::move(ctx));
  co_await session->run();
}

}  // namespace transcription::server::detail
