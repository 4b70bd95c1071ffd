/*
 * Answers HTTP/1.1 requests on loopback with whatever a handler returns. One acceptor thread polls
 * the listening socket and gives each connection a worker, which loops: parse a request, record
 * it, call the handler, send the reply. Bytes read beyond one request stay in the connection's
 * buffer for the next. The reply builders return stream callbacks that the worker calls until one
 * reports the end. A mutex guards the recorded requests and open descriptors, and shutdown joins
 * the acceptor before it goes through the workers.
 */
#include "support/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace testsupport {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE that would kill the test process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// Reads one request from `buf` plus the socket; false when the peer closed first.
bool read_request(int fd, std::string& buf, HttpRequest& req) {
  char chunk[65536];
  size_t head_end;
  // The buffer may already hold a whole head left over from the previous read, in which case
  // nothing is received here.
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, size_t(n));
  }
  std::string_view head(buf.data(), head_end);
  size_t line_end = head.find("\r\n");
  std::string_view first = head.substr(0, line_end);
  // The first and last space bound the target: "GET /a HTTP/1.1" gives "/a". A line with no space
  // or just one is rejected.
  const auto sp1 = first.find(' '), sp2 = first.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  req.method = std::string(first.substr(0, sp1));
  req.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
  size_t length = 0;
  bool chunked = false;
  while (line_end != std::string_view::npos && line_end < head.size()) {
    const size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    std::string_view line = head.substr(start, line_end == std::string_view::npos ? head.npos : line_end - start);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (lower(name) == "content-length") length = std::stoul(std::string(value));
    if (lower(name) == "transfer-encoding" && lower(value).find("chunked") != std::string::npos) chunked = true;
    req.headers.emplace_back(std::move(name), std::string(value));
  }
  // `head` and the views cut from it point into `buf`, so everything kept from them must be copied
  // before this erase.
  buf.erase(0, head_end + 4);
  // Grows `buf` to at least `want` bytes. It may read further, so callers erase exactly what they
  // consumed.
  auto fill = [&](size_t want) {
    while (buf.size() < want) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buf.append(chunk, size_t(n));
    }
    return true;
  };
  if (chunked) {
    for (;;) {
      size_t eol;
      while ((eol = buf.find("\r\n")) == std::string::npos)
        if (!fill(buf.size() + 1)) return false;
      // For "5\r\nhello\r\n" the size is 5: the size line goes, 7 bytes are awaited, 5 join the
      // body and 7 are erased. Parsing stops at the first non-hex character, so a chunk extension
      // is ignored.
      const size_t size = std::stoul(buf.substr(0, eol), nullptr, 16);
      buf.erase(0, eol + 2);
      if (!fill(size + 2)) return false;
      req.body.append(buf, 0, size);
      buf.erase(0, size + 2);
      if (size == 0) break;
    }
  } else {
    if (!fill(length)) return false;
    req.body = buf.substr(0, length);
    buf.erase(0, length);
  }
  return true;
}

}  // namespace

HttpReply trickle_reply(std::chrono::milliseconds every) {
  static constexpr auto kStep = std::chrono::milliseconds(100);
  // 5 s gives 50 steps of 100 ms; anything under 200 ms gives 1 step, since the division truncates
  // and the minimum is 1.
  const long steps = std::max<long>(1, every / kStep);
  HttpReply r;
  r.length = 1 << 20;
  // Sleeping in short steps, mostly handing out nothing, lets serve() look at `stopping_` between
  // calls instead of waiting out the whole interval.
  r.stream = [steps, n = 0L](std::string& piece) mutable {
    std::this_thread::sleep_for(kStep);
    if (++n % steps == 0) piece = "x";
    // Ends after 1 << 20 bytes, which matches the announced length.
    return n < steps * (1 << 20);
  };
  return r;
}

HttpReply endless_reply(std::uint64_t total, bool announce, std::shared_ptr<std::atomic<std::uint64_t>> made) {
  HttpReply r;
  if (announce) r.length = total;
  r.stream = [total, made](std::string& piece) {
    // `made` is also the position in the body, so it must start at 0. With a total of 100000 the
    // pieces are 65536 and 34464 bytes.
    piece.assign(std::min<std::uint64_t>(64 << 10, total - *made), ' ');
    if (*made == 0 && !piece.empty()) piece[0] = '{';
    *made += piece.size();
    return *made < total;
  };
  return r;
}

HttpReply pieces_reply(std::string body, std::size_t piece, std::function<void()> after_first) {
  HttpReply r;
  r.length = body.size();
  r.stream = [body = std::move(body), piece, after_first = std::move(after_first),
              sent = std::size_t(0)](std::string& out) mutable {
    // A second call means that serve() has sent the first piece. The exchange empties the callback
    // before running it, so it can't run twice. A body that fits in one piece gets no second call,
    // and the callback doesn't run.
    if (sent > 0 && after_first) std::exchange(after_first, nullptr)();
    out = body.substr(sent, piece);
    sent += out.size();
    return sent < body.size();
  };
  return r;
}

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  const std::string want = lower(name);
  for (const auto& [k, v] : headers)
    if (lower(k) == want) return v;
  return std::nullopt;
}

HttpServer::HttpServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below reads back which one.
  addr.sin_port = 0;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error("test HTTP server could not listen");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because the thread uses the listening descriptor straight away.
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpServer::~HttpServer() {
  stopping_ = true;
  // Once the acceptor is joined, `workers_` can't grow any more, so the loop below can walk it
  // without the lock.
  acceptor_.join();
  {
    std::lock_guard lock(mu_);
    // Wakes workers blocked in recv or send. The lock must be released before the joins, since
    // each worker takes it on its way out.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& w : workers_) w.join();
  ::close(listen_fd_);
}

std::string HttpServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<HttpRequest> HttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void HttpServer::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms timeout bounds how long a stop goes unnoticed while no one connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Held until the worker is stored, so a quick connection can't try to remove its descriptor
    // before it has been listed.
    std::lock_guard lock(mu_);
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void HttpServer::serve(int fd) {
  std::string buf;
  for (;;) {
    HttpRequest req;
    if (!read_request(fd, buf, req)) break;
    {
      // Recorded before the handler runs and unlocked again at once, so a handler may itself call
      // requests().
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    HttpReply reply = handler_(req);
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    if (reply.drop) break;
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
    for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
    if (reply.stream) {
      if (reply.length) head += "Content-Length: " + std::to_string(*reply.length) + "\r\n";
      head += "Connection: close\r\n\r\n";
      if (!send_all(fd, head)) break;
      std::string piece;
      for (bool more = true; more && !stopping_;) {
        piece.clear();
        more = reply.stream(piece);
        if (!piece.empty() && !send_all(fd, piece)) break;
      }
      break;
    }
    // Without a length, only closing the connection marks the end of the body. A cut body
    // announces its full size below, so the client sees the connection end early.
    const bool close_after = reply.no_length || reply.cut_after.has_value();
    if (!reply.no_length) head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    if (close_after) head += "Connection: close\r\n";
    head += "\r\n";
    std::string_view body = reply.body;
    if (reply.cut_after) body = body.substr(0, std::min(*reply.cut_after, body.size()));
    // HEAD keeps the Content-Length of the full body but gets none of its bytes.
    if (req.method == "HEAD") body = {};
    if (!send_all(fd, head) || !send_all(fd, body) || close_after) break;
  }
  ::shutdown(fd, SHUT_RDWR);
  // Removing and closing under one lock keeps the destructor from shutting down a descriptor
  // number that has since been reused.
  std::lock_guard lock(mu_);
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  ::close(fd);
}

}  // namespace testsupport
