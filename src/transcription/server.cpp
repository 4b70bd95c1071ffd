// The service's HTTP listener: the accept loop, the "/transcribe" and "/health" routes and the
// server's start. A "/transcribe" upgrade goes on in `websocket_accept.cpp`.
#include "transcription/server.h"

#include "core/error.h"
#include "transcription/websocket_session.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

namespace transcription::server {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using detail::log;
using detail::RouteContext;

namespace {

// The body has to be in place before `prepare_payload`, which derives Content-Length from it.
// Keep-alive follows the request; a caller that wants the connection closed turns it off on the
// result.
template <class Body>
http::response<http::string_body> plain(http::status status, const http::request<Body>& req, std::string body) {
  http::response<http::string_body> res{status, req.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

// Why an upgrade to "/transcribe" is refused, or empty. Only the program's own streaming client is
// served: a browser always sends an Origin (a page of any site, a file:// page as "null"), the
// client never does; and a Host other than the loopback address and port is a page reached
// through a name that it made point here.
std::string refusal_of(const http::request<http::string_body>& req, const RouteContext& ctx) {
  if (req.find(http::field::origin) != req.end()) return "Cross-origin requests are not served";
  const std::string_view host = req[http::field::host];
  const std::string port = ":" + std::to_string(ctx.port);
  const bool loopback = host == "127.0.0.1" + port || beast::iequals(host, "localhost" + port);
  if (!loopback) return "Unexpected Host";
  return {};
}

// Holds one session place while the session runs.
struct SessionPlace {
  // `fetch_add` returns the count before this caller, so taking a place and checking the limit are
  // one atomic step. With a limit of 2, the third caller sees 2, is not `taken` and gives its
  // increment back at once. `ctx` must stay declared before `taken`, whose initialiser reads it.
  explicit SessionPlace(const RouteContext& c) : ctx(c), taken(ctx.admitted.fetch_add(1) < ctx.options.max_sessions) {
    if (!taken) --ctx.admitted;
  }
  ~SessionPlace() {
    if (taken) --ctx.admitted;
  }
  // A copy would give the same place back twice.
  SessionPlace(const SessionPlace&) = delete;
  SessionPlace& operator=(const SessionPlace&) = delete;
  const RouteContext& ctx;
  const bool taken;
};

// Serves one connection, request after request, until an error, an answer without keep-alive or
// the end of a WebSocket session. The coroutine holds its own share of `ctx`, so the context
// outlives the accept loop if a connection does.
runtime::Awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const RouteContext> ctx) {
  beast::tcp_stream stream(std::move(socket));
  // Kept across requests: a read may take in the start of the next request, and those bytes must
  // still be here on the next round.
  beast::flat_buffer buf;
  for (;;) {
    http::request<http::string_body> req;
    beast::error_code ec;
    // Covers the request and its answer: a silent or half-sent request does not hold the socket.
    stream.expires_after(ctx->options.http_idle_timeout);
    co_await http::async_read(stream, buf, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    std::string_view target = req.target();
    // Without a '?' `find` gives npos and `substr` keeps the whole target; "/health?x=1" becomes
    // "/health".
    std::string_view path = target.substr(0, target.find('?'));
    http::response<http::string_body> res;
    if (path == "/transcribe") {
      if (req.method() != http::verb::get) {
        res = plain(http::status::method_not_allowed, req, "Method Not Allowed");
        res.set(http::field::allow, "GET");
      } else if (auto refusal = refusal_of(req, *ctx); !refusal.empty()) {
        log()->debug("[TranscriptServer] Refused a connection: {}", refusal);
        res = plain(http::status::forbidden, req, std::move(refusal));
        res.keep_alive(false);
      } else if (websocket::is_upgrade(req)) {
        // The place belongs to this block, and the session is awaited inside it, so the place is
        // given back when the session ends, by return or by exception.
        SessionPlace place(*ctx);
        if (place.taken) {
          auto session = run_websocket_session(stream, req, ctx);
          co_await std::move(session);
          // The connection has been the session's since the upgrade, so no HTTP answer or further
          // request may follow on it.
          co_return;
        }
        log()->debug("[TranscriptServer] Refused a connection: {} sessions already open", ctx->options.max_sessions);
        res = plain(http::status::service_unavailable, req, "Too many sessions");
        res.set(http::field::retry_after, "1");
        res.keep_alive(false);
      } else {
        res = plain(http::status::upgrade_required, req, "Expected a WebSocket upgrade");
        res.set(http::field::upgrade, "websocket");
      }
    } else if (path == "/health") {
      if (req.method() != http::verb::get) {
        res = plain(http::status::method_not_allowed, req, "Method Not Allowed");
        res.set(http::field::allow, "GET");
      } else {
        res = plain(http::status::ok, req, "OK");
      }
    } else {
      res = plain(http::status::not_found, req, "Not Found");
    }
    const bool keep = res.keep_alive();
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !keep) break;
  }
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

runtime::Awaitable<void> serve(std::shared_ptr<tcp::acceptor> acceptor, runtime::OneShotReceiver<std::monostate> shutdown,
                               std::shared_ptr<const RouteContext> ctx, asio::io_context& io) {
  for (;;) {
    // Each accepted socket gets a strand of its own, so one connection's handlers never run at the
    // same time. `as_tuple` turns an accept error into a value; thrown, it would not complete the
    // `||` below, which waits for a success.
    auto accept = acceptor->async_accept(asio::make_strand(io), asio::as_tuple(asio::use_awaitable));
    auto stop = shutdown.wait();
    auto r = co_await (std::move(accept) || std::move(stop));
    // Index 1 means that the shutdown signal came before a connection.
    if (r.index() == 1) break;
    auto& accepted = std::get<0>(r);
    const auto ec = std::get<0>(accepted);
    tcp::socket socket = std::move(std::get<1>(accepted));
    runtime::close_on_exec(socket);
    if (ec) {
      if (ec == asio::error::operation_aborted) break;
      // Running out of descriptors and similar passing faults: pause instead of spinning.
      co_await runtime::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    // Taken before the call below, because the order in which arguments are evaluated is
    // unspecified and the socket may already be moved from.
    auto ex = socket.get_executor();
    asio::co_spawn(ex, serve_connection(std::move(socket), ctx), asio::detached);
  }
  beast::error_code ec;
  // Ends accepting only; connections already spawned run on by themselves.
  acceptor->close(ec);
}

}  // namespace

runtime::Awaitable<void> TranscriptionServer::start() {
  auto signal = runtime::oneshot<std::monostate>();
  shutdown_tx = std::move(signal.first);
  runtime::OneShotReceiver<std::monostate> rx = std::move(signal.second);

  auto ctx = std::make_shared<RouteContext>();
  ctx->app = app_handle;
  ctx->backend = backend ? backend : whisper_backend();
  ctx->options = options;
  ctx->live_sessions = live_sessions_;
  if (model_path) {
    log()->info("Using configured model path: {}", model_path->string());
    ctx->model_path = model_path;
  } else {
    auto app = app_handle;
    // The job captures copies of the handle and the backend, not `this`.
    auto be = ctx->backend;
    auto find = [app, be] { return be->find_model(app); };
    ctx->model_path = co_await app_handle->runtime().spawn_blocking(std::move(find));
    if (ctx->model_path) log()->info("Found Whisper model at: \"{}\"", ctx->model_path->string());
    else log()->warn("No Whisper model found. Please download one from Settings → Models");
  }

  const std::string address = "127.0.0.1:" + std::to_string(port);
  log()->info("Starting transcription server on {}", address);

  auto& io = app_handle->runtime().context();
  beast::error_code ec;
  tcp::resolver resolver(io);
  // The numeric flags rule out name and service lookups, so this synchronous call does not wait
  // for a DNS server.
  auto results = resolver.resolve("127.0.0.1", std::to_string(port),
                                  tcp::resolver::numeric_host | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) throw core::Error("could not resolve to any address");
  auto acceptor = std::make_shared<tcp::acceptor>(asio::make_strand(io));
  std::string last_error = "could not resolve to any address";
  bool bound = false;
  for (const auto& entry : results) {
    beast::error_code e;
    acceptor->open(entry.endpoint().protocol(), e);
    if (!e) runtime::close_on_exec(*acceptor);
    // Has to come between `open` and `bind` to have an effect on the bind. Each step runs only if
    // `e` is still clear, so the first failure is the one reported.
    if (!e) acceptor->set_option(asio::socket_base::reuse_address(true), e);
    if (!e) acceptor->bind(entry.endpoint(), e);
    if (!e) acceptor->listen(asio::socket_base::max_listen_connections, e);
    if (!e) {
      bound = true;
      break;
    }
    last_error = e.message();
    beast::error_code ignore;
    // The acceptor must be closed again before the next entry can open it.
    acceptor->close(ignore);
  }
  if (!bound) throw core::Error("cannot listen on " + address + ": " + last_error);
  // Read back from the socket, since a configured port of 0 lets the system choose one.
  // `refusal_of` compares Host with this number, so it is set before the accept loop starts.
  bound_port_ = acceptor->local_endpoint().port();
  ctx->port = bound_port_;

  // The socket is already listening, so a client may connect as soon as `start` returns. The loop
  // shares ownership of the acceptor and the context.
  asio::co_spawn(acceptor->get_executor(), serve(acceptor, std::move(rx), ctx, io), asio::detached);
}

// Gives null when the start throws a `std::exception`, so the caller has to check the result.
runtime::Awaitable<std::shared_ptr<TranscriptionServer>> start_transcription_service(
    core::AppHandle app, std::function<void(const std::string&)> memory_probe) {
  auto srv = std::make_shared<TranscriptionServer>();
  srv->app_handle = app;
  srv->port = kDefaultPort;
  // Set before `start`, which passes the options on to the context that connections read.
  srv->options.memory_probe = std::move(memory_probe);
  try {
    co_await srv->start();
  } catch (const std::exception& e) {
    // The recording goes on without live transcription: the page says so instead of waiting for
    // lines that never come. The next recording's start tries again.
    const std::string why = core::error_text(e);
    log()->warn("[TranscriptServer] The transcription service could not start: {}", why);
    app->emit(kServiceErrorEvent, core::json{{"error", why}});
    co_return nullptr;
  }
  co_return srv;
}

}  // namespace transcription::server
