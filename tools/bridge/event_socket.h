// The pages' event sockets of the bridge program.
#pragma once

#include "bridge_server.h"

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace bridge {

// Takes over a connection whose request `req` asked for the "/events" upgrade: registers the page
// (by its "label" query parameter, "main" when there is none), completes the handshake and
// forwards events to it once it said it is ready, until it leaves. Arguments by reference: no
// temporaries with destructors inside the caller's co_await.
runtime::Awaitable<void> run_events(Server& s, boost::beast::tcp_stream& stream,
                                    boost::beast::http::request<boost::beast::http::string_body>& req);

}  // namespace bridge
