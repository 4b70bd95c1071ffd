// A session's connection: the session's loop over the messages its reader (`websocket_reader.cpp`)
// hands on, the session's ticks, and its writes and closing handshake.
#include "transcription/websocket_connection.h"

namespace transcription::server::detail {

// Runs as a detached coroutine beside run(), and self keeps the session alive for as long as it
// does. The flag holds the queue to one tick at a time: it is set here before sending and cleared
// by run() once the tick is taken.
runtime::Awaitable<void> WebSocketSession::tick_loop(runtime::Sender<Incoming> tx) {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  runtime::Interval interval(ex, ctx_->options.tick_period, true);
  while (!stopping_) {
    co_await interval.tick();
    // A tick still waiting to be handled absorbs the ones that fall due meanwhile.
    if (!tick_pending_.exchange(true)) tx.try_send(Incoming{Incoming::Tick, {}, {}, 0});
  }
}

// The text is taken by value so that it stays in the coroutine frame until the write ends, because
// asio::buffer only points at it.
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
  // The sender does not wait for space, so the capacity must cover the worst case: 256 messages
  // read ahead, one tick and one end marker make 258, within the 272 slots.
  auto channel = runtime::channel<Incoming>(kMaxQueuedMessages + 16);
  runtime::Sender<Incoming> tx = std::move(channel.first);
  runtime::Receiver<Incoming> rx = std::move(channel.second);
  asio::co_spawn(ex, tick_loop(tx), asio::bind_cancellation_slot(stop_ticks_.slot(), asio::detached));

  std::string greeting = kGreeting;
  // The reader starts after this write, so the greeting goes out before a client message is
  // handled.
  co_await send_result(std::move(greeting), "system", true);

  // One slot is enough, since the reader tests behind() again after waking and needs no count of
  // the messages taken.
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
      // Counting the message out before on_text lets the reader continue during the recognition.
      dequeued(*item);
      const bool go_on = co_await on_text(std::move(item->text));
      if (!go_on) break;
    } else if (item->kind == Incoming::Binary) {
      dequeued(*item);
      on_binary(item->samples);
    } else {
      if (item->kind == Incoming::Closed) log()->info("[TranscriptServer] WebSocket received close message");
      break;
    }
  }

  // The flag is set before the room channel closes and the signals fire, so a task that wakes
  // finds the session stopping instead of starting another round.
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

}  // namespace transcription::server::detail
