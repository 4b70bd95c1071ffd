/*
 * Provides child processes that look like other programs to a probe, and a private X server. A
 * Helper forks, the child takes its name, socket and file, then writes one byte into a pipe; the
 * constructor returns only after reading it, so a probe started next finds everything in place.
 * The destructors end the children and reap them.
 */
#include "meeting_detector/helpers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace mdtest {

namespace {

// The guard matters because kill treats 0 as the caller's process group and -1 as every process it
// may signal. Waiting after the kill leaves no zombie.
void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  int st = 0;
  ::waitpid(pid, &st, 0);
}

// Runs in the forked child: only system calls until it is killed.
[[noreturn]] void hold(const std::string& name, const Hold& h, int ready) {
  ::prctl(PR_SET_NAME, name.c_str());
  int fd = -1;
  if (h.port && h.ipv6) {
    fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(h.port));
    a.sin6_addr = in6addr_loopback;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(3);
  } else if (h.port) {
    fd = ::socket(AF_INET, h.tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(h.port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(3);
    if (h.tcp) ::listen(fd, 1);
  }
  // The descriptor is not stored: it stays open until the process is killed.
  if (!h.file.empty() && ::open(h.file.c_str(), O_RDONLY) < 0) ::_exit(4);
  char ok = 1;
  if (::write(ready, &ok, 1) != 1) ::_exit(5);
  ::close(ready);
  for (;;) ::pause();
}

}  // namespace

Helper::Helper(const std::string& name, const Hold& h) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = ::fork();
  // The pipe's write end moves to descriptor 100, so closing 3 to 99 and 101 upwards leaves just
  // that and the standard streams.
  if (pid_ == 0) {
    // Keep only the pipe: the parent's other descriptors are not this program's.
    int ready = ::dup2(p[1], 100);
    ::syscall(SYS_close_range, 3u, 99u, 0u);
    ::syscall(SYS_close_range, 101u, ~0u, 0u);
    hold(name, h, ready);
  }
  ::close(p[1]);
  pollfd pf{p[0], POLLIN, 0};
  char ok = 0;
  // If the child exits early, its write end closes and read returns 0, so failure shows before the
  // five seconds are up.
  bool ready = ::poll(&pf, 1, 5000) == 1 && ::read(p[0], &ok, 1) == 1;
  ::close(p[0]);
  // A constructor that throws gets no destructor call, so the child has to be stopped here.
  if (!ready) {
    stop(pid_);
    throw std::runtime_error("helper " + name + " did not get ready");
  }
}

Helper::~Helper() { stop(pid_); }

void kill_and_reap(pid_t pid) { stop(pid); }

Xvfb::Xvfb() {
  int p[2];
  // A plain pipe, because Xvfb must inherit the write end to report its display number. Failures
  // leave display_ empty, and ok() then returns false.
  if (::pipe(p) != 0) return;
  ::fcntl(p[0], F_SETFD, FD_CLOEXEC);
  // -noreset: by default the server resets when its last client leaves, and refuses connections
  // while it does, so a probe right after another could find no display (as a desktop never does).
  pid_ = spawn({"Xvfb", "-displayfd", std::to_string(p[1]), "-screen", "0", "640x480x24", "-nolisten", "tcp",
                "-noreset"});
  ::close(p[1]);
  if (pid_ <= 0) {
    ::close(p[0]);
    return;
  }
  std::string number;
  pollfd pf{p[0], POLLIN, 0};
  char c;
  while (::poll(&pf, 1, 10000) == 1 && ::read(p[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(p[0]);
  if (!number.empty()) display_ = ":" + number;
}

int Xvfb::clients() const {
  int n = 0;
  const auto dir = "/proc/" + std::to_string(pid_) + "/fd";
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    // A descriptor can close between the listing and the readlink; the error code skips it instead
    // of throwing.
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string().rfind("socket:", 0) == 0) ++n;
  }
  return n;
}

Xvfb::~Xvfb() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int st = 0;
  for (int i = 0; i < 100 && ::waitpid(pid_, &st, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Still running after about two seconds (100 waits of 20 ms), the server is killed. If the loop
  // has already reaped it, waitpid returns -1, not 0, and no signal goes to a reused pid.
  if (::waitpid(pid_, &st, WNOHANG) == 0) stop(pid_);
}

}  // namespace mdtest
