// The bridge program's HTTP side: command calls, the fake's record, the asset protocol and the
// page's files; an upgrade to "/events" goes on to the event socket.
#include "bridge_server.h"

#include "core/paths.h"
#include "core/text.h"
#include "dispatch/dispatch.h"
#include "event_socket.h"
#include "shell/asset_scope.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <charconv>
#include <fstream>
#include <optional>

namespace bridge {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Equal texts, in a time that does not tell how much of a guess was right.
bool same_secret(std::string_view a, std::string_view b) {
  // Unequal lengths end the comparison at once. For equal lengths the loop visits each byte and
  // gathers the differences in diff, so the place of the first wrong byte does not change the time
  // taken.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// "/" has no file ending to take a type from, so it is looked up as the index page; handle does
// the same when it sets the content type.
bool is_html(std::string_view path) { return shell::mime_for(path == "/" ? "/index.html" : path).starts_with("text/html"); }

// The page's document with this run's secret in a meta element, which the page reads for its calls
// (a script would be blocked by the page's content-security policy). The token is hex.
std::string with_token(std::string html, const std::string& token) {
  const std::string meta = "<meta name=\"ostrel-bridge-token\" content=\"" + token + "\">";
  // The meta element goes right behind the six characters of "<head>": found at 6, it is inserted
  // at 12. The search is exact, so a document whose tag has attributes or capitals gets the
  // element at its very start.
  auto head = html.find("<head>");
  html.insert(head == std::string::npos ? 0 : head + 6, meta);
  return html;
}

// The keep-alive choice is copied from the request, and session reads it back from the answer to
// decide whether to go on. prepare_payload must follow the body, because it derives Content-Length
// from it.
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
  // Without a file or with nothing to send, the body stays empty and the answer is just the status
  // and headers chosen by answer_asset.
  if (!a.file.empty() && a.length > 0) {
    std::ifstream in(a.file, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(a.offset));
    body.resize(a.length);
    in.read(body.data(), static_cast<std::streamsize>(a.length));
    // The body is cut to what was really read. If the file became shorter or cannot be opened,
    // Content-Length still matches the bytes sent: 600 read of 1000 asked gives a body of 600.
    body.resize(static_cast<std::size_t>(in.gcount()));
  }
  auto res = reply(req, static_cast<http::status>(a.status), std::move(body),
                   a.content_type.empty() ? "text/plain" : a.content_type);
  // Set after reply has run, so a header named here replaces the one reply wrote.
  for (const auto& [k, v] : a.headers) res.set(k, v);
  return res;
}

runtime::Awaitable<http::response<http::string_body>> handle(Server& s, const http::request<http::string_body>& req,
                                                             const Access& access) {
  std::string target(req.target());
  // The query is cut off before routing: "/index.html?token=x" becomes "/index.html". Without a
  // '?' the whole target is kept.
  std::string path = target.substr(0, target.find('?'));
  // The page's own files are public: they are the build's output and hold nothing of the user's.
  // Everything else needs the secret.
  const bool page_file = (req.method() == http::verb::get || req.method() == http::verb::head) &&
                         path != "/__fake/log" && !path.starts_with("/asset/");
  if (!page_file && !access.token)
    co_return reply(req, http::status::unauthorized, "Unauthorized: the X-Ostrel-Token header is missing or wrong",
                    "text/plain");
  if (req.method() == http::verb::post && path == "/invoke") {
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
      // Text that does not parse becomes null, so the object check below refuses it together with
      // calls that lack a text "cmd".
      body = nullptr;
    }
    if (!body.is_object() || !body.contains("cmd") || !body["cmd"].is_string())
      co_return reply(req, http::status::bad_request,
                      shell::Bridge::reply_text(dispatch::Reply::failure("Malformed command call")), "application/json");
    // This comes after the "cmd" check because the answer names the command. A key repeated inside
    // the arguments, as in {"cmd":"a","args":{"x":1,"x":2}}, is answered with status 200 like a
    // command's own failure; a repeated key elsewhere makes the call itself malformed, status 400.
    if (!duplicate.empty())
      co_return reply(req, duplicate[0] == "args" ? http::status::ok : http::status::bad_request,
                      shell::Bridge::reply_text(shell::Bridge::duplicate_key_reply(body["cmd"].get<std::string>(), duplicate)),
                      "application/json");
    auto label = body.value("label", std::string("main"));
    // The one-shot channel turns the bridge's callback into something this coroutine can await.
    // The sender is held by a shared pointer, so the callback stays copyable and keeps the sender
    // alive until it is dropped.
    auto chan = runtime::oneshot<dispatch::Reply>();
    auto tx = std::make_shared<runtime::OneShotSender<dispatch::Reply>>(std::move(chan.first));
    auto rx = std::move(chan.second);
    // Host, Origin and the secret are checked: the call comes from the served page or its tests.
    s.bridge->call(label, true, "http:" + label, body["cmd"].get<std::string>(), body.value("args", json::object()),
                   [tx](dispatch::Reply r) { tx->send(std::move(r)); });
    auto answer = co_await rx.wait();
    // An empty answer means that no reply was sent; the page then gets a failure instead of
    // waiting forever.
    auto r = std::move(answer).value_or(dispatch::Reply::failure("Command was cancelled"));
    co_return reply(req, http::status::ok, shell::Bridge::reply_text(std::move(r)), "application/json");
  }
  if (req.method() == http::verb::get && path == "/__fake/log") {
    json j{{"windows", s.windows->log()}, {"shell", s.shell->log()}};
    co_return reply(req, http::status::ok, j.dump(), "application/json");
  }
  // Six characters are removed, not seven, so the rest keeps its leading slash: "/asset/a.wav"
  // becomes "/a.wav".
  if (req.method() == http::verb::get && path.rfind("/asset/", 0) == 0)
    co_return asset_reply(s, req, std::string_view(path).substr(6));
  if (req.method() == http::verb::get || req.method() == http::verb::head) {
    if (auto file = s.page->read(path)) {
      // The secret is written only into a page whose request already carried it. Without it the
      // same page is served unchanged, and its later calls are refused.
      if (access.token && is_html(path)) *file = with_token(std::move(*file), s.token);
      auto res = reply(req, http::status::ok, std::move(*file), shell::mime_for(path == "/" ? "/index.html" : path));
      res.set("Content-Security-Policy", shell::content_security_policy());
      co_return res;
    }
    co_return reply(req, http::status::not_found, "Not found", "text/plain");
  }
  co_return reply(req, http::status::method_not_allowed, "Method not allowed", "text/plain");
}

}  // namespace

// The first pair with the key wins, and a key without '=' is passed over. For "label", the target
// "/events?a=1&label=x%20y" gives "x y". Keys are compared as sent, without decoding.
std::string query_param(std::string_view target, const std::string& key) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return "";
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    auto part = rest.substr(0, amp);
    auto eq = part.find('=');
    if (part.substr(0, eq) == key && eq != std::string_view::npos) {
      std::string v;
      auto raw = part.substr(eq + 1);
      for (std::size_t i = 0; i < raw.size(); ++i) {
        int hex = 0;
        // An escape needs two characters after the '%', and the parse must consume both; otherwise
        // the '%' is copied as it stands, as in "%4g". "%41" gives 'A', and the loop's own step
        // then passes the last digit.
        if (raw[i] == '%' && i + 2 < raw.size() &&
            std::from_chars(raw.data() + i + 1, raw.data() + i + 3, hex, 16).ptr == raw.data() + i + 3) {
          v += static_cast<char>(hex);
          i += 2;
        } else {
          v += raw[i] == '+' ? ' ' : raw[i];
        }
      }
      return v;
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return "";
}

Access access_of(const Server& s, const http::request<http::string_body>& req) {
  Access a;
  // Host and Origin are lowered before the comparison, so the entries of authorities must be in
  // lower case to match.
  const std::string host = core::text::ascii_lower(std::string(req[http::field::host]));
  auto own = [&](std::string_view authority) {
    for (const auto& known : s.authorities)
      if (authority == known) return true;
    return false;
  };
  if (!own(host)) {
    a.refusal = "Forbidden: the Host is not this server";
    return a;
  }
  const std::string origin = core::text::ascii_lower(std::string(req[http::field::origin]));
  if (req.count(http::field::origin) && !(origin.starts_with("http://") && own(std::string_view(origin).substr(7)))) {
    a.refusal = "Forbidden: a page of another origin";
    return a;
  }
  // The three places are tried in turn, and a wrong value in one does not stop the next from being
  // tried.
  if (same_secret(req["X-Ostrel-Token"], s.token)) {
    a.token = true;
  } else if (req.method() == http::verb::get && same_secret(query_param(req.target(), "token"), s.token)) {
    a.token = true;
  } else if (auto offered = token_protocol(req); !offered.empty()) {
    a.token = same_secret(std::string_view(offered).substr(kTokenProtocolPrefix.size()), s.token);
  }
  return a;
}

// Returns the whole item with its prefix, because run_events must name it back exactly as offered;
// access_of removes the prefix itself. From "chat, ostrel-token.ab" the result is
// "ostrel-token.ab".
std::string token_protocol(const http::request<http::string_body>& req) {
  // The subprotocols offered, "a, b".
  for (std::string_view offered = req[http::field::sec_websocket_protocol]; !offered.empty();) {
    auto comma = offered.find(',');
    auto item = core::text::trim(offered.substr(0, comma));
    if (item.starts_with(kTokenProtocolPrefix)) return std::string(item);
    offered = comma == std::string_view::npos ? std::string_view{} : offered.substr(comma + 1);
  }
  return "";
}

runtime::Awaitable<void> session(Server& s, tcp::socket& sock) {
  beast::tcp_stream stream(std::move(sock));
  // Declared outside the loop because a read may take in bytes of the next request, which the
  // following round needs.
  beast::flat_buffer buf;
  try {
    for (;;) {
      // The limit starts anew with each request. An idle connection runs into it, and the read
      // then ends through the catch below.
      stream.expires_after(std::chrono::seconds(60));
      http::request<http::string_body> req;
      co_await http::async_read(stream, buf, req, asio::use_awaitable);
      const Access access = access_of(s, req);
      std::optional<http::response<http::string_body>> refused;
      if (!access.refusal.empty())
        refused = reply(req, http::status::forbidden, access.refusal, "text/plain");
      else if (websocket::is_upgrade(req) && !access.token)
        refused = reply(req, http::status::unauthorized, "Unauthorized: the event socket needs this run's token",
                        "text/plain");
      if (refused) {
        // The loop ends after a refusal, so the keep-alive that reply copied from the request is
        // overridden before the answer is written.
        refused->keep_alive(false);
        co_await http::async_write(stream, *refused, asio::use_awaitable);
        break;
      }
      if (websocket::is_upgrade(req)) {
        std::string target(req.target());
        if (target.substr(0, target.find('?')) == "/events") co_await run_events(s, stream, req);
        // run_events has moved the stream away, so this must return and not break to the shutdown
        // below. An upgrade to another path ends here too, with the connection closed and no
        // answer written.
        co_return;
      }
      auto res = co_await handle(s, req, access);
      const bool keep = res.keep_alive();
      co_await http::async_write(stream, res, asio::use_awaitable);
      if (!keep) break;
    }
  } catch (const std::exception&) {
    // The peer left or the connection failed: the socket is shut down below either way.
  }
  beast::error_code ec;
  // The error code form does not throw when the peer has already closed the socket.
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}


}  // namespace bridge
