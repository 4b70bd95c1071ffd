// A WebSocket peer standing in for the transcription service in client tests.
#pragma once

#include "core/json.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testcapture {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;
using core::json;
using namespace std::chrono_literals;

// A WebSocket service on loopback that records what each connection sends. It answers the start
// message with `on_start` texts, the eos with `on_eos` texts and a Close, and drops the first
// connection after `drop_after_audio` audio messages when that is set.
class CaptureServer {
 public:
  // Session threads read these without a lock, so fill them before a client connects.
  std::vector<std::string> on_start, on_eos;
  // The count is compared after it is raised, so it is at least 1 and the default 0 never drops a
  // connection.
  int drop_after_audio = 0;

  // Port 0 lets the system pick a free port, which url() reads back from the acceptor.
  explicit CaptureServer(unsigned short port = 0, const std::string& address = "127.0.0.1")
      : acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address(address), port)) {
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~CaptureServer() {
    // The accept thread blocks in accept(), so the flag goes up first and a throwaway connection
    // then wakes it to see the flag. Joining it before the loop keeps sessions_ from growing
    // meanwhile. A session ends only with its connection, so clients must have disconnected or the
    // join waits for them.
    stop_ = true;
    boost::system::error_code ec;
    tcp::socket s(io_);
    s.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
    for (auto& t : sessions_) t.join();
  }
  std::string url() const {
    const auto ep = acceptor_.local_endpoint();
    const auto host = ep.address().is_v6() ? "[" + ep.address().to_string() + "]" : ep.address().to_string();
    return "ws://" + host + ":" + std::to_string(ep.port()) + "/transcribe";
  }
  std::vector<std::vector<std::string>> connections() const {
    std::lock_guard l(m_);
    return conns_;
  }
  // Counts accepted sockets, so a connection may be counted before its WebSocket handshake is
  // done.
  bool wait_connections(std::size_t n, std::chrono::milliseconds limit = 10s) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (connections().size() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  void accept_loop() {
    for (int index = 0;; ++index) {
      tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec || stop_) return;
      {
        // The slot must exist before the session thread starts, since that thread writes to
        // conns_[index].
        std::lock_guard l(m_);
        conns_.emplace_back();
      }
      sessions_.emplace_back([this, index, s = std::move(s)]() mutable { session(index, std::move(s)); });
    }
  }
  void session(int index, tcp::socket s) {
    websocket::stream<tcp::socket> ws(std::move(s));
    boost::system::error_code ec;
    ws.read_message_max(0);
    ws.accept(ec);
    int audio = 0;
    while (!ec) {
      beast::flat_buffer buf;
      ws.read(buf, ec);
      if (ec) break;
      std::string msg = beast::buffers_to_string(buf.data());
      {
        std::lock_guard l(m_);
        conns_[index].push_back(msg);
      }
      // Text that is not JSON gives a discarded value instead of an exception; it is recorded but
      // gets no answer.
      auto j = json::parse(msg, nullptr, false);
      const std::string type = j.is_object() && j.contains("type") ? j["type"].get<std::string>() : "";
      if (type == "start")
        for (auto& t : on_start) ws.write(boost::asio::buffer(t), ec);
      // With drop_after_audio at 2, the second audio message is recorded, then the socket closes
      // without a WebSocket Close. Later connections have a higher index, so a reconnecting client
      // is served normally.
      if (type == "audio" && ++audio == drop_after_audio && index == 0) {
        ws.next_layer().close(ec);
        return;
      }
      if (type == "control") {
        for (auto& t : on_eos) ws.write(boost::asio::buffer(t), ec);
        ws.close(websocket::close_code::none, ec);
      }
    }
  }
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::vector<std::thread> sessions_;
  mutable std::mutex m_;
  std::vector<std::vector<std::string>> conns_;
  std::atomic<bool> stop_{false};
};

}  // namespace testcapture
