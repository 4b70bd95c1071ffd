// A session's WebSocket connection, shared by the files that implement it: the handshake
// (`websocket_accept.cpp`), the reader (`websocket_reader.cpp`), and the session's loop, ticks,
// writes and closing handshake (`websocket_session.cpp`). Beast's WebSocket templates are the
// slowest part of the service to compile: split this way, no one file takes most of it.
#pragma once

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

// Messages read ahead of the session; beyond this (or the options' byte limit) the reader waits,
// so frames wait in the connection as they would without a reader.
constexpr int kMaxQueuedMessages = 256;

using WebSocket = websocket::stream<beast::tcp_stream>;

// One item for the session loop: a whole incoming message as read, a tick, or the end of the input.
struct Incoming {
  enum Kind { Text, Binary, Tick, Closed, Ended } kind;
  TextMessage text;            // Text
  std::vector<float> samples;  // Binary
  std::size_t bytes = 0;       // what it holds, for the read-ahead limit
};

class WebSocketSession final : public Session {
 public:
  WebSocketSession(WebSocket ws, std::shared_ptr<const RouteContext> ctx)
      : Session(std::move(ctx)), ws_(std::move(ws)) {}

  runtime::Awaitable<void> run();

 private:
  runtime::Awaitable<void> read_loop(runtime::Sender<Incoming> tx, runtime::Receiver<std::monostate> room);
  runtime::Awaitable<void> tick_loop(runtime::Sender<Incoming> tx);
  // Closes the connection with the code 1009 without reading the rest of the message.
  runtime::Awaitable<void> refuse_oversized();
  // Each message the session takes makes room: the reader waits for that while it is behind.
  void dequeued(const Incoming& item) {
    --queued_;
    queued_bytes_ -= item.bytes;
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

}  // namespace transcription::server::detail
