// The bridge program's own parts, shared by its source files: the shell stand-in that delivers
// events to the pages' sockets, and what every connection is given.
#pragma once

#include "core/app.h"
#include "core/json.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "shell/assets.h"
#include "shell/bridge.h"
#include "window/fake_window_system.h"

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace bridge {

using core::json;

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

struct Server {
  std::shared_ptr<BridgeShell> shell;
  std::shared_ptr<window::FakeWindowSystem> windows;
  core::AppHandle app;
  std::unique_ptr<shell::Bridge> bridge;
  std::shared_ptr<const shell::PageBundle> page;
  std::string origin;  // "http://127.0.0.1:<port>"
  // This run's secret: every request but the page's public files carries it (Access below).
  std::string token;
  // The Host values this server answers to ("127.0.0.1:<port>", "localhost:<port>"); an Origin
  // sent must be "http://" and one of them.
  std::vector<std::string> authorities;
  std::atomic<int> next_peer{0};
};

// The event socket's subprotocol that carries the secret, for a browser's WebSocket, which
// cannot set a header: "ostrel-token.<token>".
inline constexpr std::string_view kTokenProtocolPrefix = "ostrel-token.";

// Who may ask. A request that names another Host (DNS rebinding) or comes from a page of another
// Origin is refused on every route; the secret comes as the header "X-Ostrel-Token", or where a
// browser cannot set one, as the query parameter "token" of a GET (a page's address, a media
// element's asset) or the event socket's subprotocol.
struct Access {
  std::string refusal;  // why the request is refused outright; empty when Host and Origin are fine
  bool token = false;   // the secret came with it
};
Access access_of(const Server& s, const boost::beast::http::request<boost::beast::http::string_body>& req);
// The offered subprotocol that starts with kTokenProtocolPrefix, or empty.
std::string token_protocol(const boost::beast::http::request<boost::beast::http::string_body>& req);
// The value of one query parameter of a target, percent-decoded; empty when absent.
std::string query_param(std::string_view target, const std::string& key);

// Serves one HTTP connection: the page's files, its command calls, the fake's record, the asset
// protocol and the event socket.
runtime::Awaitable<void> session(Server& s, asio::ip::tcp::socket& sock);

}  // namespace bridge
