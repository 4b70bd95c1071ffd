// The WebSocket handshake of a "/transcribe" upgrade, and the session it starts.
#include "transcription/websocket_connection.h"

namespace transcription::server::detail {

runtime::Awaitable<void> run_websocket_session(beast::tcp_stream& stream, const http::request<http::string_body>& req,
                                               std::shared_ptr<const RouteContext> ctx) {
  // The WebSocket layer keeps its own timeouts from here on.
  stream.expires_never();
  WebSocket ws(std::move(stream));
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  // The reader refuses a message over the session's limit by what its frame header announces
  // (the WebSocket layer's own limit would drain the rest of it before closing).
  ws.read_message_max(0);
  ws.auto_fragment(false);
  beast::error_code ec;
  co_await ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  auto session = std::make_shared<WebSocketSession>(std::move(ws), std::move(ctx));
  co_await session->run();
}

}  // namespace transcription::server::detail
