// A session's reader: reads the client's messages ahead of the session up to a limit.
#include "transcription/websocket_connection.h"

namespace transcription::server::detail {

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

}  // namespace transcription::server::detail
