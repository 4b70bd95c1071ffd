#include "os/process.h"
#include "core/error.h"
#include "support/open_fds.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cerrno>

#include <sstream>
#include <thread>

using namespace std::chrono_literals;

namespace {

TEST(Run, CollectsOutputAndStatusWithoutAShell) {
  auto r = os::run({"sh", "-c", "echo out; echo err >&2; exit 3"}, 5s);
  EXPECT_EQ(r.exit_status, 3);
  EXPECT_EQ(r.output, "out\n");
  EXPECT_EQ(r.error, "err\n");
  EXPECT_FALSE(r.timed_out);
  // Arguments reach the program as they are: no shell expands them.
  auto echo = os::run({"printf", "%s|", "$HOME", "a b", "*"}, 5s);
  EXPECT_EQ(echo.output, "$HOME|a b|*|");
  // Standard input is /dev/null, so a reader sees the end at once.
  EXPECT_EQ(os::run({"cat"}, 5s).output, "");
}

// Times the calling thread has blocked and woken up again.
long wakeups() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_nvcsw;
}

TEST(Run, WaitsForAChildThatLingersAfterClosingItsOutput) {
  const long before = wakeups();
  auto r = os::run({"sh", "-c", "echo out; exec >&- 2>&-; sleep 0.5; exit 7"}, 10s);
  const long woke = wakeups() - before;
  EXPECT_EQ(r.exit_status, 7);
  EXPECT_EQ(r.output, "out\n");
  EXPECT_FALSE(r.timed_out);
  // The end of the child wakes the wait; a look every few milliseconds would wake about a hundred
  // times while it lingers.
  EXPECT_LT(woke, 25);
  // The child was reaped: this process has no child left.
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(Run, KillsAChildThatOutlivesItsLimit) {
  // Still writing, or with its output closed: either way the limit ends it.
  for (const char* script : {"exec sleep 10", "exec >&- 2>&-; exec sleep 10"}) {
    SCOPED_TRACE(script);
    auto started = std::chrono::steady_clock::now();
    auto r = os::run({"sh", "-c", script}, 300ms);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.exit_status, -1);
    EXPECT_EQ(r.term_signal, SIGKILL);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  }
}

TEST(RunStreaming, LinesArriveWhileTheChildRunsWithItsEnvironment) {
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> lines;
  os::StreamOptions o;
  o.env = {{"OSTREL_TEST_VAR", "set for the child"}, {"HOME", "/replaced"}};
  o.error_tail = 8;
  o.on_line = [&](std::string_view l) {
    lines.emplace_back(std::string(l), std::chrono::steady_clock::now());
    return true;
  };
  auto r = os::run_streaming({"sh", "-c", "echo first; sleep 0.4; printf '%s\\n' \"$OSTREL_TEST_VAR\" \"$HOME\"; "
                              "echo 0123456789abcdef >&2; printf last; exit 4"}, o);
  EXPECT_EQ(r.exit_status, 4);
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(r.error, "9abcdef\n");  // the last 8 bytes
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].first, "first");
  EXPECT_EQ(lines[1].first, "set for the child");
  EXPECT_EQ(lines[2].first, "/replaced");
  EXPECT_EQ(lines[3].first, "last");
  EXPECT_GE(lines[1].second - lines[0].second, 300ms);  // the first line came before the pause ended

  // A callback that stops reading closes the pipe; the child is still reaped. A signal is told.
  int seen = 0;
  o.on_line = [&](std::string_view) { return ++seen < 2; };
  r = os::run_streaming({"sh", "-c", "echo a; echo b; echo c; sleep 0.2; echo d"}, o);
  EXPECT_EQ(seen, 2);
  r = os::run_streaming({"sh", "-c", "kill -TERM $$"}, o);
  EXPECT_EQ(r.term_signal, SIGTERM);
  EXPECT_EQ(r.exit_status, -1);
  o.timeout = 200ms;
  r = os::run_streaming({"sleep", "10"}, o);
  EXPECT_TRUE(r.timed_out);
  EXPECT_THROW(os::run_streaming({"/nonexistent/program"}, o), core::Error);
}

// Input larger than a pipe holds reaches the child whole while its output is read; a child that
// stops reading early ends the writing, not this process (no SIGPIPE).
TEST(RunStreaming, InputGoesThroughAPipeAndAReaderThatLeavesEndsTheWriting) {
  std::vector<std::string> lines;
  os::StreamOptions o;
  o.on_line = [&](std::string_view l) {
    lines.emplace_back(l);
    return true;
  };
  o.input = std::string(1 << 20, 'x') + "\nend";
  auto r = os::run_streaming({"sh", "-c", "echo started; wc -c; [ -t 0 ] || echo not-a-terminal"}, o);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(lines, (std::vector<std::string>{"started", std::to_string((1 << 20) + 4), "not-a-terminal"}));
  lines.clear();
  r = os::run_streaming({"head", "-c", "3"}, o);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(lines, (std::vector<std::string>{"xxx"}));
  lines.clear();
  o.input.clear();  // no input: standard input is /dev/null
  r = os::run_streaming({"sh", "-c", "wc -c"}, o);
  EXPECT_EQ(lines, (std::vector<std::string>{"0"}));
}

TEST(Spawn, MissingProgramFailsAndStartedChildrenAreReaped) {
  EXPECT_THROW(os::spawn_detached_reaped({"no-such-program-here"}), core::Error);
  EXPECT_THROW(os::run({"no-such-program-here"}, 1s), core::Error);
  int pid = os::spawn_detached_reaped({"true"});
  bool reaped = false;
  for (int i = 0; i < 200 && !reaped; ++i) {
    std::this_thread::sleep_for(10ms);
    reaped = kill(pid, 0) != 0;  // gone, not a zombie
  }
  EXPECT_TRUE(reaped);
}

// Every way of starting a child hands it standard input, output and error only, however many
// descriptors this process holds without close-on-exec (as Asio opens its sockets).
TEST(Spawn, AChildInheritsNoDescriptorBeyondStandardError) {
  const int plain_file = ::open("/dev/null", O_RDONLY);
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(plain_file, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  // The shell lists its own descriptors ("<mode> ... <fd> -> <target>"): the ones above 2.
  const std::string list = "ls -l /proc/$$/fd";
  auto listed = [](const std::string& out) {
    std::vector<std::string> above;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      const auto arrow = line.find(" -> ");
      if (arrow == std::string::npos) continue;
      const auto fd = line.substr(line.rfind(' ', arrow - 1) + 1, arrow - line.rfind(' ', arrow - 1) - 1);
      if (std::stoi(fd) > 2) above.push_back(line.substr(line.rfind(' ', arrow - 1) + 1));
    }
    return above;
  };
  auto r = os::run({"sh", "-c", list}, 5s);
  EXPECT_EQ(r.exit_status, 0) << r.error;
  EXPECT_EQ(listed(r.output), std::vector<std::string>{}) << r.output;

  os::StreamOptions o;
  o.input = "given";
  std::string streamed;
  o.on_line = [&](std::string_view l) {
    streamed += std::string(l) + "\n";
    return true;
  };
  os::run_streaming({"sh", "-c", "cat >/dev/null; " + list}, o);
  EXPECT_EQ(listed(streamed), std::vector<std::string>{}) << streamed;

  // A detached child, looked at from outside while it runs.
  const int pid = os::spawn_detached_reaped({"sleep", "5"});
  std::map<int, std::string> fds;
  for (int i = 0; i < 200 && fds.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    fds = testsupport::open_fds(std::to_string(pid));
  }
  EXPECT_FALSE(fds.empty());
  EXPECT_EQ(testsupport::fds_above_stderr(fds), "");
  kill(pid, SIGKILL);
  ::close(plain_file);
  ::close(listener);
}

// An exec after close_on_exec_above_stderr keeps standard output only.
TEST(ReplaceProcess, TheNewRunHoldsNothingOfTheOldOne) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const int kept_by_accident = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(kept_by_accident, 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    os::replace_process("/bin/sh", {"sh", "-c", "ls /proc/$$/fd"});
    ::_exit(127);
  }
  ::close(out[1]);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, std::size_t(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::istringstream in(got);
  std::vector<int> fds;
  for (int fd; in >> fd;) fds.push_back(fd);
  EXPECT_EQ(fds, (std::vector<int>{0, 1, 2})) << got;
  ::close(kept_by_accident);
}

TEST(FileUrl, EncodesEverythingOutsideTheUnreservedSet) {
  EXPECT_EQ(os::file_url("/a b/c,d/ü.wav"), "file:///a%20b/c%2Cd/%C3%BC.wav");
}

}  // namespace
