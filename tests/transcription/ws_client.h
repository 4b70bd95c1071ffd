// A WebSocket peer for tests: connects to a local server, reads every message on its own thread
// and hands them to the test in order; plain HTTP requests for the other routes.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testws {

struct Message {
  bool text = true;
  std::string data;
};

class Client {
 public:
  Client(std::uint16_t port, const std::string& target = "/transcribe");
  ~Client();
  void send_text(const std::string& s);
  void send_binary(const std::string& s);
  void ping();
  // Next message within `timeout`; none on timeout or once the connection has closed.
  std::optional<Message> next(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when the server closed the connection (after the queued messages were taken).
  bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when the server's Close frame came with no status code.
  bool closed_without_code() const;
  // The status code of the server's Close frame (0 while open).
  int close_code() const;

 private:
  void read_loop();
  template <class F>
  void run_on_io(F f);
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  boost::beast::flat_buffer buf_;
  std::thread thread_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<Message> msgs_;
  bool closed_ = false;
  bool no_code_ = false;
  int code_ = 0;
};

// One HTTP/1.1 request with "Connection: close"; the whole answer as text.
std::string http_request(std::uint16_t port, const std::string& request_head);
int http_status(const std::string& response);

// An audio message in the client's form, with `samples` written as shortest doubles.
std::string audio_message(const std::string& source, const std::vector<float>& samples, bool with_source = true);
// `n` samples alternating +amp and -amp: a steady signal whose RMS is amp.
std::vector<float> square(std::size_t n, float amp);

}  // namespace testws
