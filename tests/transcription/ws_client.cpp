/*
 * Gives tests a blocking WebSocket client and a plain HTTP request over loopback. After the
 * constructor, one thread runs the io loop: sends and pings are posted to it, and the caller waits
 * until they finish. Incoming messages go into a queue guarded by the mutex, from which next takes
 * them; the end of the connection is recorded under the same mutex.
 */
#include "ws_client.h"

#include <nlohmann/json.hpp>

#include <future>

namespace testws {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Connecting and the handshake block and throw on failure, before there is a thread to join.
Client::Client(std::uint16_t port, const std::string& target) : ws_(io_) {
  beast::get_lowest_layer(ws_).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  ws_.handshake("127.0.0.1:" + std::to_string(port), target);
  // Zero lifts the size limit for incoming messages.
  ws_.read_message_max(0);
  // Must come before the thread starts: without a pending read the io loop would have no work and
  // return at once.
  read_loop();
  thread_ = std::thread([this] { io_.run(); });
}

Client::~Client() {
  // Closing the socket makes the pending read fail; no new read follows, the loop runs out of work
  // and the join returns.
  asio::post(io_, [this] {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  });
  thread_.join();
}

// The next read starts only after the buffer is emptied, so each message stands alone and one read
// is pending at a time.
void Client::read_loop() {
  ws_.async_read(buf_, [this](beast::error_code ec, std::size_t) {
    std::lock_guard l(m_);
    if (ec) {
      closed_ = true;
      no_code_ = ws_.reason().code == websocket::close_code::none;
      code_ = ws_.reason().code;
      cv_.notify_all();
      return;
    }
    msgs_.push_back(Message{ws_.got_text(), beast::buffers_to_string(buf_.data())});
    buf_.consume(buf_.size());
    cv_.notify_all();
    read_loop();
  });
}

template <class F>
void Client::run_on_io(F f) {
  // Shared, so the io thread never touches a promise that the waiting thread already dropped.
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  // f may be captured by reference, because the caller waits until finish is called. That wait
  // also keeps the sent string alive during the write.
  asio::post(io_, [&f, done] { f([done] { done->set_value(); }); });
  fut.wait();
}

void Client::send_text(const std::string& s) {
  run_on_io([&](auto finish) {
    ws_.text(true);
    ws_.async_write(asio::buffer(s), [finish](beast::error_code, std::size_t) { finish(); });
  });
}

void Client::send_binary(const std::string& s) {
  run_on_io([&](auto finish) {
    ws_.binary(true);
    ws_.async_write(asio::buffer(s), [finish](beast::error_code, std::size_t) { finish(); });
  });
}

void Client::ping() {
  run_on_io([&](auto finish) { ws_.async_ping({}, [finish](beast::error_code) { finish(); }); });
}

// Messages queued before the close are still handed out; nothing is returned after a timeout or
// once the connection is closed and the queue empty.
std::optional<Message> Client::next(std::chrono::milliseconds timeout) {
  std::unique_lock l(m_);
  cv_.wait_for(l, timeout, [&] { return !msgs_.empty() || closed_; });
  if (msgs_.empty()) return std::nullopt;
  auto m = std::move(msgs_.front());
  msgs_.pop_front();
  return m;
}

// Unread messages count as not closed, so take them with next first.
bool Client::wait_closed(std::chrono::milliseconds timeout) {
  std::unique_lock l(m_);
  return cv_.wait_for(l, timeout, [&] { return closed_ && msgs_.empty(); });
}

bool Client::closed_without_code() const {
  std::lock_guard l(m_);
  return closed_ && no_code_;
}

int Client::close_code() const {
  std::lock_guard l(m_);
  return code_;
}

// Reads until the server closes, so the request should ask for that.
std::string http_request(std::uint16_t port, const std::string& head) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::write(s, asio::buffer(head));
  std::string out;
  beast::error_code ec;
  char buf[4096];
  for (;;) {
    auto n = s.read_some(asio::buffer(buf), ec);
    out.append(buf, n);
    if (ec) break;
  }
  return out;
}

// In "HTTP/1.1 200" the code starts at index 9; a reply under 12 characters gives 0.
int http_status(const std::string& response) {
  if (response.size() < 12) return 0;
  return std::stoi(response.substr(9, 3));
}

std::string audio_message(const std::string& source, const std::vector<float>& samples, bool with_source) {
  nlohmann::json j;
  j["type"] = "audio";
  auto& data = j["data"] = nlohmann::json::array();
  for (float x : samples) data.push_back(static_cast<double>(x));
  j["rate_hz"] = 16000;
  if (with_source) j["source"] = source;
  return j.dump();
}

// The sign flips at each sample: three samples at 0.5 are 0.5, -0.5, 0.5.
std::vector<float> square(std::size_t n, float amp) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = (i % 2) ? -amp : amp;
  return v;
}

}  // namespace testws
