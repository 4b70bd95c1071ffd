// The WebSocket side of the transcription server, for its HTTP listener.
#pragma once

#include "transcription/server_impl.h"

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <memory>

namespace transcription::server::detail {

// Completes the WebSocket handshake of the upgrade request `req` read from `stream`, then runs the
// session on that connection until it ends. Both stay the caller's until the returned task ends.
runtime::Awaitable<void> run_websocket_session(boost::beast::tcp_stream& stream,
                                               const boost::beast::http::request<boost::beast::http::string_body>& req,
                                               std::shared_ptr<const RouteContext> ctx);

}  // namespace transcription::server::detail
