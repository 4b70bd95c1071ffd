// The bridge program's HTTP side: command calls, the fake's record, the asset protocol and the
// page's files; an upgrade to "/events" goes on to the event socket.
#include "bridge_server.h"

#include "core/paths.h"
#include "dispatch/dispatch.h"
#include "event_socket.h"
#include "shell/asset_scope.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <fstream>

namespace bridge {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

http::response<http::string_body> reply(const http::request<http::string_body>& req, http::status st,
                                        std::string body, const std::string& type) {
  http::response<http::string_body> res{st, req.version()};
  res.set(http::field::content_type, type);
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

// The asset protocol's answer for the page served over HTTP: the same scope and Range rules.
http::response<http::string_body> asset_reply(Server& s, const http::request<http::string_body>& req,
                                              std::string_view url_path) {
  auto root = core::paths::recordings_dir(s.app->app_data_dir());
  auto a = shell::answer_asset(root, url_path, std::string(req[http::field::range]));
  std::string body;
  if (!a.file.empty() && a.length > 0) {
    std::ifstream in(a.file, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(a.offset));
    body.resize(a.length);
    in.read(body.data(), static_cast<std::streamsize>(a.length));
    body.resize(static_cast<std::size_t>(in.gcount()));
  }
  auto res = reply(req, static_cast<http::status>(a.status), std::move(body),
                   a.content_type.empty() ? "text/plain" : a.content_type);
  for (const auto& [k, v] : a.headers) res.set(k, v);
  return res;
}

runtime::Awaitable<http::response<http::string_body>> handle(Server& s, const http::request<http::string_body>& req) {
  std::string target(req.target());
  std::string path = target.substr(0, target.find('?'));
  if (req.method() == http::verb::post && path == "/invoke") {
    // Only the served page may call: a request from another site's page carries its own Origin.
    auto origin = req[http::field::origin];
    const bool own = origin.empty() || origin == s.origin;
    json body;
    core::KeyPath duplicate;
    try {
      // The call's object adds one level around its arguments.
      body = core::parse_limited(req.body(), dispatch::kMaxArgsDepth + 1, &duplicate);
    } catch (const core::TooDeep& e) {
      co_return reply(req, http::status::bad_request,
                      shell::Bridge::reply_text(dispatch::Reply::failure("Malformed command call: " + e.text())),
                      "application/json");
    } catch (const core::Error&) {
      body = nullptr;
    }
    if (!body.is_object() || !body.contains("cmd") || !body["cmd"].is_string())
      co_return reply(req, http::status::bad_request,
                      shell::Bridge::reply_text(dispatch::Reply::failure("Malformed command call")), "application/json");
    if (!duplicate.empty())
      co_return reply(req, duplicate[0] == "args" ? http::status::ok : http::status::bad_request,
                      shell::Bridge::reply_text(shell::Bridge::duplicate_key_reply(body["cmd"].get<std::string>(), duplicate)),
                      "application/json");
    auto label = body.value("label", std::string("main"));
    auto chan = runtime::oneshot<dispatch::Reply>();
    auto tx = std::make_shared<runtime::OneShotSender<dispatch::Reply>>(std::move(chan.first));
    auto rx = std::move(chan.second);
    s.bridge->call(label, own, "http:" + label, body["cmd"].get<std::string>(), body.value("args", json::object()),
                   [tx](dispatch::Reply r) { tx->send(std::move(r)); });
    auto answer = co_await rx.wait();
    auto r = answer.value_or(dispatch::Reply::failure("Command was cancelled"));
    co_return reply(req, http::status::ok, shell::Bridge::reply_text(r), "application/json");
  }
  if (req.method() == http::verb::get && path == "/__fake/log") {
    json j{{"windows", s.windows->log()}, {"shell", s.shell->log()}};
    co_return reply(req, http::status::ok, j.dump(), "application/json");
  }
  if (req.method() == http::verb::get && path.rfind("/asset/", 0) == 0)
    co_return asset_reply(s, req, std::string_view(path).substr(6));
  if (req.method() == http::verb::get || req.method() == http::verb::head) {
    if (auto file = s.page->read(path)) {
      auto res = reply(req, http::status::ok, std::move(*file), shell::mime_for(path == "/" ? "/index.html" : path));
      res.set("Content-Security-Policy", shell::content_security_policy());
      co_return res;
    }
    co_return reply(req, http::status::not_found, "Not found", "text/plain");
  }
  co_return reply(req, http::status::method_not_allowed, "Method not allowed", "text/plain");
}

}  // namespace

runtime::Awaitable<void> session(Server& s, tcp::socket& sock) {
  beast::tcp_stream stream(std::move(sock));
  beast::flat_buffer buf;
  try {
    for (;;) {
      stream.expires_after(std::chrono::seconds(60));
      http::request<http::string_body> req;
      co_await http::async_read(stream, buf, req, asio::use_awaitable);
      if (websocket::is_upgrade(req)) {
        std::string target(req.target());
        if (target.substr(0, target.find('?')) == "/events") co_await run_events(s, stream, req);
        co_return;
      }
      auto res = co_await handle(s, req);
      const bool keep = res.keep_alive();
      co_await http::async_write(stream, res, asio::use_awaitable);
      if (!keep) break;
    }
  } catch (const std::exception&) {
    // The peer left or the connection failed: the socket is shut down below either way.
  }
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}


}  // namespace bridge
