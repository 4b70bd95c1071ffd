// The streaming client's WebSocket connection, shared by its source files.
#pragma once

#include "runtime/runtime.h"

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <memory>
#include <string>

namespace audio::transcription_client::detail {

using Ws = boost::beast::websocket::stream<boost::beast::tcp_stream>;

// Resolves and connects to a "ws://" address and completes the WebSocket handshake, with the
// client's message limits set; null, with `error` saying why, when any step fails.
runtime::Awaitable<std::shared_ptr<Ws>> connect_websocket(const std::string& url_text, std::string& error);

}  // namespace audio::transcription_client::detail
