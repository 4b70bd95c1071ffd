// A session's reader: reads the client's messages ahead of the session up to a limit, each one
// read as its pieces arrive (the text is never kept whole).
#include "transcription/websocket_connection.h"

namespace transcription::server::detail {

runtime::Awaitable<void> WebSocketSession::read_loop(runtime::Sender<Incoming> tx, runtime::Receiver<std::monostate> room) {
  auto self = shared_from_this();
  TextMessageReader text;
  BinaryMessageReader binary;
  beast::flat_buffer buf;
  const std::size_t limit = ctx_->options.max_message_bytes;
  for (;;) {
    beast::error_code ec;
    std::size_t received = 0;
    do {
      co_await ws_.async_read_some(buf, 1 << 16, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      // What the frame's header announces counts at once, so a message over the limit is refused
      // after its first piece, with the rest of it never read.
      received += buf.size();
      const std::size_t announced = ws_.is_message_done() ? 0 : ws_.read_size_hint(1);
      if (received + announced > limit) {
        log()->info("[TranscriptServer] Refused a message larger than {} bytes; closing the connection", limit);
        tx.try_send(Incoming{Incoming::Ended, {}, {}, 0});
        co_await refuse_oversized();
        co_return;
      }
      const std::string_view piece(static_cast<const char*>(buf.data().data()), buf.size());
      if (ws_.got_text()) text.feed(piece);
      else binary.feed(piece);
      buf.consume(buf.size());
    } while (!ws_.is_message_done());
    if (ec) {
      log()->debug("[TranscriptServer] WebSocket read ended: {}", ec.message());
      tx.try_send(Incoming{ec == websocket::error::closed ? Incoming::Closed : Incoming::Ended, {}, {}, 0});
      co_return;
    }
    Incoming item{Incoming::Text, {}, {}, 0};
    if (ws_.got_text()) {
      item.text = text.finish();
      item.bytes = item.text.samples.size() * sizeof(float) + item.text.head.size();
    } else {
      item.kind = Incoming::Binary;
      item.samples = binary.finish();
      item.bytes = item.samples.size() * sizeof(float);
    }
    ++queued_;
    queued_bytes_ += item.bytes;
    tx.try_send(std::move(item));
    // Back-pressure: nothing more is read while the session is behind; the session's end closes
    // the room channel.
    while (behind() && !stopping_) {
      auto made = co_await room.recv();
      if (!made) co_return;
    }
    if (stopping_) co_return;
  }
}

runtime::Awaitable<void> WebSocketSession::refuse_oversized() {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  // The Close frame with the code 1009 (message too big) goes out, then the sending side is shut:
  // the client learns why, and nothing more of its message is read (the session's end closes the
  // socket).
  auto close = [self, this]() -> runtime::Awaitable<void> {
    beast::error_code ec;
    co_await ws_.async_close(websocket::close_code::too_big, asio::redirect_error(asio::use_awaitable, ec));
  };
  asio::co_spawn(ex, runtime::invoke_owned(std::move(close)), asio::detached);
  co_await asio::post(ex, asio::use_awaitable);
  beast::error_code ec;
  beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace transcription::server::detail
