// The bridge program's event sockets: events of the shell stand-in to the connected pages.
#include "event_socket.h"

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace bridge {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;


// Arguments by reference: no temporaries with destructors inside the caller's co_await.
runtime::Awaitable<void> run_events(Server& s, beast::tcp_stream& stream, http::request<http::string_body>& req) {
  websocket::stream<beast::tcp_stream> ws(std::move(stream));
  beast::get_lowest_layer(ws).expires_never();
  // The page is registered before the handshake completes, so no event emitted right after it is lost.
  auto chan = runtime::channel<std::string>(4096);
  auto peer = std::make_shared<EventPeer>();
  peer->label = query_param(req.target(), "label");
  if (peer->label.empty()) peer->label = "main";
  peer->id = "ws#" + std::to_string(++s.next_peer);
  peer->out = std::move(chan.first);
  s.shell->add(peer);
  // A browser closes a socket whose answer does not name one of the subprotocols it offered: the
  // one that carried the secret is named back.
  const std::string chosen = token_protocol(req);
  if (!chosen.empty())
    ws.set_option(websocket::stream_base::decorator(
        [chosen](websocket::response_type& res) { res.set(http::field::sec_websocket_protocol, chosen); }));
  try {
    co_await ws.async_accept(req, asio::use_awaitable);
  } catch (const std::exception&) {
    s.shell->remove(peer);
    co_return;
  }
  auto rx = std::make_shared<runtime::Receiver<std::string>>(std::move(chan.second));
  auto* wsp = &ws;
  // The writer forwards queued events; the reader waits for {"ready": true} and for the close.
  // The executor and the lambda are named locals: g++ 12 destroys a temporary lambda twice when
  // its full-expression holds a co_await, which released `rx` once too often.
  auto ex = co_await asio::this_coro::executor;
  auto forward = [wsp, rx]() -> runtime::Awaitable<void> {
    for (;;) {
      auto item = co_await rx->recv();
      if (!item) co_return;
      co_await wsp->async_write(asio::buffer(*item), asio::use_awaitable);
    }
  };
  auto writer = runtime::spawn(ex, std::move(forward));
  try {
    for (;;) {
      beast::flat_buffer buf;
      co_await ws.async_read(buf, asio::use_awaitable);
      auto text = beast::buffers_to_string(buf.data());
      json msg;
      try {
        msg = core::parse_limited(text, 8);
      } catch (const core::Error&) {
        continue;  // not a ready message
      }
      if (msg.is_object() && msg.value("ready", false)) s.shell->set_ready(peer->id);
    }
  } catch (const std::exception&) {
    // The peer left or the connection failed: it is removed below either way.
  }
  s.shell->remove(peer);
  writer.abort();
  co_await writer.wait_for(std::chrono::seconds(2));
}

}  // namespace bridge
