// Parts sent to a storage stand-in through a link of 60 KB/s (a proxy written here that reads what
// the program sends at that pace): the part sits in socket buffers long after it was handed over,
// and is still not called stalled; a link that stops carrying anything is told within the limit.
#include "cloud/upload.h"

#include "support/http_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A TCP link from the client to 127.0.0.1:`upstream` that carries the client's bytes at `rate`
// bytes a second (a slice every 100 ms, read only as it is sent on) and the answers at full speed.
// `cut()` stops carrying the client's bytes while the connections stay open: a link that stalled.
class ThrottlingProxy {
 public:
  ThrottlingProxy(std::uint16_t upstream, std::size_t rate) : upstream_(upstream), slice_(rate / 10) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 16) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("the proxy cannot listen");
    port_ = ntohs(a.sin_port);
    threads_.emplace_back([this] { accept_loop(); });
  }
  ~ThrottlingProxy() {
    stopping_ = true;
    {
      std::lock_guard l(m_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
    std::lock_guard l(m_);
    for (int fd : fds_) ::close(fd);
    ::close(listen_);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  void cut() { cut_ = true; }
  std::uint64_t carried() const { return carried_; }

 private:
  void accept_loop() {
    while (!stopping_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(upstream_);
      if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      std::lock_guard l(m_);
      fds_.push_back(client);
      fds_.push_back(server);
      threads_.emplace_back([this, client, server] { carry(client, server, true); });
      threads_.emplace_back([this, client, server] { carry(server, client, false); });
    }
  }
  void carry(int from, int to, bool throttled) {
    std::vector<char> buf(throttled ? slice_ : 64 * 1024);
    while (!stopping_) {
      if (throttled && cut_) {
        std::this_thread::sleep_for(100ms);
        continue;
      }
      pollfd p{from, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
      if (n <= 0 || ::send(to, buf.data(), std::size_t(n), MSG_NOSIGNAL) != n) break;
      if (throttled) {
        carried_ += std::uint64_t(n);
        std::this_thread::sleep_for(100ms);
      }
    }
    ::shutdown(to, SHUT_WR);
  }

  std::uint16_t upstream_;
  std::size_t slice_;
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false}, cut_{false};
  std::atomic<std::uint64_t> carried_{0};
  std::mutex m_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
};

constexpr std::size_t kRate = 60 * 1024;

struct SlowLink : testing::Test {
  std::mutex m;
  std::string stored;
  testsupport::HttpServer storage{[this](const testsupport::HttpRequest& r) {
    std::lock_guard l(m);
    stored = r.body;
    return testsupport::HttpReply(200, "", {{"ETag", "\"e1\""}});
  }};
  ThrottlingProxy link{storage.port(), kRate};
  // One part of `size` bytes, planned to go through the link.
  std::string data;
  cloud::UploadPlan plan;
  void one_part(std::size_t size) {
    data.assign(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = char(i * 31 % 251);
    plan = {"up-1", 1, {link.url("/part/0?X-Amz-Signature=SIG")}, std::int64_t(size)};
  }
};

// 900 KB at 60 KB/s take 15 s; nearly all of it is in socket buffers at once, long before the
// storage has it, and nothing the program writes moves for more than the limit of 4 s. The bytes
// reported sent are those the link has taken (its own small buffer aside), not those handed over.
TEST_F(SlowLink, APartThatStillMovesIsNeverCalledStalled) {
  one_part(900 * 1024);
  const auto start = Clock::now();
  std::uint64_t last = 0;
  std::int64_t ahead = 0;  // the most the report ran ahead of what the link carried
  auto parts = cloud::send_parts(
      data, plan, {},
      [&](std::uint64_t n) {
        last = n;
        ahead = std::max(ahead, std::int64_t(n) - std::int64_t(link.carried()));
      },
      4s);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].etag, "\"e1\"");
  EXPECT_EQ(stored, data);
  EXPECT_GE(Clock::now() - start, 10s) << "the link was not slow: the test shows nothing";
  EXPECT_LE(ahead, 256 * 1024);
  EXPECT_EQ(last, data.size());
}

// The same with the program's own limit and a part of the size the service plans: 5 MB at 60 KB/s
// take about 85 s, far longer than libcurl's own rule of 30 s without handing anything over.
TEST_F(SlowLink, AFiveMegabytePartGoesThroughWithTheProgramsOwnLimit) {
  one_part(5 * 1024 * 1024);
  auto parts = cloud::send_parts(data, plan, {});
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(stored, data);
}

// A link that stops carrying the part midway: the part fails as stalled once nothing has moved
// for the limit, not sooner and not much later, with a text the page reads as a stalled connection.
TEST_F(SlowLink, ALinkThatStopsIsToldWithinTheLimit) {
  one_part(900 * 1024);
  std::thread cutter([this] {
    while (link.carried() < 120 * 1024) std::this_thread::sleep_for(20ms);
    link.cut();
  });
  const auto start = Clock::now();
  try {
    cloud::send_parts(data, plan, {}, {}, 4s);
    ADD_FAILURE() << "the part went through a link that carried nothing";
  } catch (const core::Error& e) {
    EXPECT_TRUE(e.text().starts_with("Chunk 1 upload failed: Operation timed out: nothing moved for 4 seconds"))
        << e.text();
  }
  cutter.join();
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 4s);
  EXPECT_LE(took, 20s);
  EXPECT_TRUE(stored.empty());
}

}  // namespace
