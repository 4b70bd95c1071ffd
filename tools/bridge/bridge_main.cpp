// ostrel-bridge: the test-only bridge program. It serves the page on 127.0.0.1 (an ephemeral port,
// printed first as "listening <port>") with the program's own dispatcher behind an HTTP/WebSocket
// transport; window and shell operations go to a fake that records them, so a real browser can
// drive the real native side.
//   ostrel-bridge [--page-dir <dir>] [--audio]
//   ostrel-bridge --list-commands
//   (--list-commands prints {"commands": [every command name of the dispatcher's table],
//   "plugins": ["plugin:<plugin>|<command>" granted to at least one window]} and exits; the page's
//   tests compare it with the page's own list)
//   (--audio records with the real audio engine on the PulseAudio server of PULSE_SERVER; without
//   it a recording start captures nothing)
//   (OSTREL_UPDATE_BASE_URL, OSTREL_UPDATE_PUBKEY, OSTREL_UPDATE_INSTALL_PATH and
//   OSTREL_UPDATE_CURRENT_VERSION in its environment replace the build's updater settings)
//   POST /invoke {"cmd","args","label"}      -> {"ok":true,"value":...} | {"ok":false,"error":"..."}
//   GET  /events?label=<label> (WebSocket)   <- {"event","payload"}; send {"ready":true} first
//   GET  /__fake/log                          -> the fake's record
//   GET  /asset/<absolute path>               -> a file of the recordings folder (the asset protocol)
//   GET  /<path>                              -> the page's files
#include "audio/fsm/session.h"
#include "core/log.h"
#include "core/paths.h"
#include "dispatch/dispatch.h"
#include "lib/run.h"
#include "runtime/channel.h"
#include "shell/asset_scope.h"
#include "shell/assets.h"
#include "shell/bridge.h"
#include "shell/permissions.h"
#include "state/app_state.h"
#include "updater/updater.h"
#include "window/fake_window_system.h"
#include "window/window.h"

#include <boost/beast.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <list>

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using core::json;

namespace {

const auto& log() { return core::module_logger<"bridge">(); }

// One page's event socket.
struct EventPeer {
  std::string label;
  std::string id;
  bool ready = false;
  std::vector<std::string> queued;
  runtime::Sender<std::string> out;
};

// The shell stand-in: events go to the connected pages, exit and restart are recorded.
class BridgeShell : public core::Shell {
 public:
  void emit(const std::string& event, const json& payload) override {
    auto text = json{{"event", event}, {"payload", payload}}.dump(-1, ' ', false, json::error_handler_t::replace);
    std::lock_guard l(m_);
    for (auto& p : peers_) deliver(*p, text);
  }
  void emit_to(const std::string& label, const std::string& event, const json& payload) {
    auto text = json{{"event", event}, {"payload", payload}}.dump(-1, ' ', false, json::error_handler_t::replace);
    std::lock_guard l(m_);
    for (auto& p : peers_)
      if (p->label == label) deliver(*p, text);
  }
  void run_on_main(std::function<void()> fn) override { main_.post(std::move(fn)); }
  void exit(int code) override { record({{"op", "exit"}, {"code", code}}); }
  void restart() override { record({{"op", "restart"}}); }

  void add(std::shared_ptr<EventPeer> p) {
    std::lock_guard l(m_);
    peers_.push_back(std::move(p));
  }
  void remove(const std::shared_ptr<EventPeer>& p) {
    std::lock_guard l(m_);
    peers_.remove(p);
  }
  void set_ready(const std::string& id) {
    std::lock_guard l(m_);
    for (auto& p : peers_)
      if (p->id == id && !p->ready) {
        p->ready = true;
        for (auto& t : p->queued) p->out.try_send(t);
        p->queued.clear();
      }
  }
  void record(json op) {
    std::lock_guard l(m_);
    log_.push_back(std::move(op));
  }
  json log() {
    std::lock_guard l(m_);
    return log_;
  }

 private:
  static void deliver(EventPeer& p, const std::string& text) {
    if (p.ready)
      p.out.try_send(text);
    else {
      // A page that never becomes ready must not make the queue grow without end.
      if (p.queued.size() >= 2000) p.queued.erase(p.queued.begin());
      p.queued.push_back(text);
    }
  }
  std::mutex m_;
  std::list<std::shared_ptr<EventPeer>> peers_;
  json log_ = json::array();
  runtime::SerialThread main_;
};

class NoAudioEngine : public state::SessionMachine {
 public:
  runtime::Awaitable<void> handle(audio::fsm::SessionEvent) override { co_return; }
  audio::fsm::SessionState state() const override { return audio::fsm::SessionState::Idle; }
};

// Tests point the updater at their own manifest server, key and install location.
void use_test_updater_settings(const core::AppHandle& app) {
  auto cfg = updater::build_config();
  bool any = false;
  auto take = [&any](const char* name, auto& field) {
    if (const char* v = std::getenv(name); v && *v) {
      field = v;
      any = true;
    }
  };
  take("OSTREL_UPDATE_BASE_URL", cfg.base_url);
  take("OSTREL_UPDATE_PUBKEY", cfg.pubkey);
  take("OSTREL_UPDATE_INSTALL_PATH", cfg.install_path);
  take("OSTREL_UPDATE_CURRENT_VERSION", cfg.current_version);
  if (any) app->manage(std::make_shared<updater::Config>(cfg));
}

struct Server {
  std::shared_ptr<BridgeShell> shell;
  std::shared_ptr<window::FakeWindowSystem> windows;
  core::AppHandle app;
  std::unique_ptr<shell::Bridge> bridge;
  std::shared_ptr<const shell::PageBundle> page;
  std::string origin;  // "http://127.0.0.1:<port>"
  std::atomic<int> next_peer{0};
};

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
        if (raw[i] == '%' && i + 2 < raw.size()) {
          v += static_cast<char>(std::stoi(std::string(raw.substr(i + 1, 2)), nullptr, 16));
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

// The names the page may call, for the page's list of commands to be compared with.
json command_list() {
  json commands = json::array();
  for (const auto& c : dispatch::command_table()) commands.push_back(std::string(c.name));
  json plugins = json::array();
  for (const auto& g : shell::permission_table())
    if (!g.labels.empty())
      for (const auto& c : g.commands) plugins.push_back("plugin:" + g.plugin + "|" + c);
  return json{{"commands", std::move(commands)}, {"plugins", std::move(plugins)}};
}

}  // namespace

int main(int argc, char** argv) {
  core::init_logging();
  std::string page_dir;
  bool real_audio = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--page-dir" && i + 1 < argc) {
      page_dir = argv[++i];
    } else if (a == "--audio") {
      real_audio = true;
    } else if (a == "--list-commands") {
      std::cout << command_list().dump() << "\n";
      return 0;
    } else {
      std::cerr << "usage: ostrel-bridge [--page-dir <dir>] [--audio] | --list-commands\n";
      return 2;
    }
  }
  auto rt = std::make_shared<runtime::Runtime>();
  Server s;
  try {
    s.page = page_dir.empty() ? shell::PageBundle::embedded() : shell::PageBundle::from_dir(page_dir);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  s.shell = std::make_shared<BridgeShell>();
  s.windows = std::make_shared<window::FakeWindowSystem>();
  s.app = core::App::create({rt, s.shell, {}});
  use_test_updater_settings(s.app);
  auto dispatcher = std::make_shared<dispatch::Dispatcher>(s.app);
  ostrel::register_commands(*dispatcher);
  s.app->manage(dispatcher);
  s.app->manage<window::WindowSystem>(s.windows);
  shell::Bridge::Hooks hooks;
  auto bs = s.shell;
  hooks.ready = [bs](const std::string& id) { bs->set_ready(id); };
  hooks.emit_to = [bs](const std::string& label, const std::string& event, const json& payload) {
    bs->emit_to(label, event, payload);
  };
  s.bridge = std::make_unique<shell::Bridge>(s.app, dispatcher, hooks);
  ostrel::install_plugins(*s.bridge);

  s.windows->build(window::main_window_spec());
  state::SessionMachineFactory engine = [](const core::AppHandle&) { return std::make_unique<NoAudioEngine>(); };
  if (real_audio) engine = audio::fsm::make_session_machine;
  ostrel::setup(s.app, engine,
                ostrel::shell_setup_hooks(s.windows, [bs] { bs->record({{"op", "build_tray"}}); }));

  tcp::acceptor acc(rt->context(), {asio::ip::make_address("127.0.0.1"), 0});
  const int port = acc.local_endpoint().port();
  s.origin = "http://127.0.0.1:" + std::to_string(port);
  std::printf("listening %d\n", port);
  std::fflush(stdout);
  log()->info("[Bridge] Serving the page on {}", s.origin);

  rt->block_on([&]() -> runtime::Awaitable<void> {
    for (;;) {
      auto sock = co_await acc.async_accept(asio::use_awaitable);
      auto* sp = &s;
      runtime::spawn(rt->executor(), [sp, sock = std::make_shared<tcp::socket>(std::move(sock))]() mutable
                                          -> runtime::Awaitable<void> { co_await session(*sp, *sock); });
    }
  });
  return 0;
}
