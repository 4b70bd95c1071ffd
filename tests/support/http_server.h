// A plain HTTP/1.1 server on 127.0.0.1 (an ephemeral port) for tests of cloud and download code.
// Each connection gets its own thread, so parallel requests really run in parallel.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

struct HttpRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
};

struct HttpReply {
  HttpReply() = default;
  HttpReply(int status_, std::string body_, std::vector<std::pair<std::string, std::string>> headers_ = {})
      : status(status_), headers(std::move(headers_)), body(std::move(body_)) {}

  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool no_length = false;  // no Content-Length: the body ends when the connection closes
  // Announce the whole body's length but send only this many bytes, then close.
  std::optional<std::size_t> cut_after;
  std::chrono::milliseconds delay{0};  // wait before answering
  bool drop = false;                   // close the connection without answering (after `delay`)
  // A body made while it is sent, in place of `body`: called again and again, each call filling
  // `piece` (empty sends nothing), until it returns false, the peer goes or the server stops. The
  // connection closes after it; `length` is the Content-Length announced, none when absent.
  std::function<bool(std::string& piece)> stream;
  std::optional<std::uint64_t> length;
};

// One byte every `every` (a stalled server), announcing a longer body; it stops at once when the
// server does.
HttpReply trickle_reply(std::chrono::milliseconds every = std::chrono::seconds(5));
// `total` bytes, "{" and then blanks, made as they are sent, so that a huge body costs the test
// nothing; `made` counts what was handed out. `announce` sends the Content-Length.
HttpReply endless_reply(std::uint64_t total, bool announce, std::shared_ptr<std::atomic<std::uint64_t>> made);

// `body` with its length announced, sent in pieces of `piece` bytes; `after_first` runs once, after
// the first piece went out (a disk that fails in the middle of a download).
HttpReply pieces_reply(std::string body, std::size_t piece, std::function<void()> after_first);

class HttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;
  explicit HttpServer(Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path = "") const;
  // Every request answered or being answered, in arrival order.
  std::vector<HttpRequest> requests() const;

 private:
  void accept_loop();
  void serve(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<HttpRequest> requests_;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
  std::thread acceptor_;
};

}  // namespace testsupport
