// The streaming client's connection: the service's address and the WebSocket handshake.
#include "audio/transcription_client/transcription_connection.h"

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <optional>

namespace audio::transcription_client::detail {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// The service only sends short JSON results: a bigger message is refused as a read error.
constexpr std::size_t kMaxIncomingMessage = 1u << 20;
// Holds a whole audio message (8000 samples of at most 24 bytes each, plus its keys).
constexpr std::size_t kWriteBuffer = 256u << 10;

struct Url {
  std::string host, port, target;
};

// "ws://host[:port][/path]" with a name, an IPv4 address or a bracketed IPv6 address as host;
// anything else cannot be connected to.
std::optional<Url> parse_url(const std::string& url) {
  const std::string scheme = "ws://";
  if (url.rfind(scheme, 0) != 0) return std::nullopt;
  std::string rest = url.substr(scheme.size());
  auto slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  Url u;
  u.target = slash == std::string::npos ? "/" : rest.substr(slash);
  std::string port_part;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    u.host = authority.substr(1, close - 1);
    port_part = authority.substr(close + 1);
    if (!port_part.empty() && port_part.front() != ':') return std::nullopt;
  } else {
    const auto colon = authority.find(':');
    u.host = authority.substr(0, colon);
    if (colon != std::string::npos) port_part = authority.substr(colon);
  }
  if (port_part.empty()) {
    u.port = "80";
  } else {
    u.port = port_part.substr(1);
    if (u.port.empty() || u.port.size() > 5 || u.port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(u.port) > 65535)
      return std::nullopt;
  }
  if (u.host.empty()) return std::nullopt;
  return u;
}

// The Host header's authority: an IPv6 address goes back into brackets.
std::string host_header(const Url& u) {
  return (u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host) + ":" + u.port;
}

}  // namespace

runtime::Awaitable<std::shared_ptr<Ws>> connect_websocket(const std::string& url_text, std::string& error) {
  auto url = parse_url(url_text);
  if (!url) {
    error = "unsupported address " + url_text;
    co_return nullptr;
  }
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  beast::error_code ec;
  auto results = co_await resolver.async_resolve(url->host, url->port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    error = ec.message();
    co_return nullptr;
  }
  auto ws = std::make_shared<Ws>(ex);
  co_await beast::get_lowest_layer(*ws).async_connect(results, asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) {
    runtime::close_on_exec(beast::get_lowest_layer(*ws).socket());
    const std::string host = host_header(*url);
    ws->read_message_max(kMaxIncomingMessage);
    // Each audio message goes as one frame written at once (its mask applied in one buffer), not
    // as dozens of 4 KB pieces that each wake the service's reader.
    ws->auto_fragment(false);
    ws->write_buffer_bytes(kWriteBuffer);
    co_await ws->async_handshake(host, url->target, asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec) {
    error = ec.message();
    co_return nullptr;
  }
  co_return ws;
}

}  // namespace audio::transcription_client::detail
