#include "os/process.h"

#include "core/error.h"
#include "core/text.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

extern char** environ;

namespace os {

namespace {

using Clock = std::chrono::steady_clock;

std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// File actions: stdin, stdout and stderr from/to the given pipe ends, else /dev/null.
struct Actions {
  posix_spawn_file_actions_t fa;
  Actions() { posix_spawn_file_actions_init(&fa); }
  ~Actions() { posix_spawn_file_actions_destroy(&fa); }
};

pid_t start(const std::vector<std::string>& argv, int out_fd, int err_fd, char* const* envp = environ, int in_fd = -1) {
  if (argv.empty()) throw core::Error("No program given");
  Actions a;
  if (in_fd >= 0)
    posix_spawn_file_actions_adddup2(&a.fa, in_fd, 0);
  else
    posix_spawn_file_actions_addopen(&a.fa, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0)
    posix_spawn_file_actions_adddup2(&a.fa, out_fd, 1);
  else
    posix_spawn_file_actions_addopen(&a.fa, 1, "/dev/null", O_WRONLY, 0);
  if (err_fd >= 0)
    posix_spawn_file_actions_adddup2(&a.fa, err_fd, 2);
  else
    posix_spawn_file_actions_addopen(&a.fa, 2, "/dev/null", O_WRONLY, 0);
  // Nothing of this process beyond those three reaches the child: a listening socket, a lock or a
  // pipe of another child that the child kept would outlive this process's own use of it.
  posix_spawn_file_actions_addclosefrom_np(&a.fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal dispositions and an empty mask, whatever this process
  // blocks for its own signal handling.
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  auto args = c_argv(argv);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &a.fa, &attr, args.data(), envp);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw core::Error("Failed to start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

void record_status(int status, RunResult& r) {
  r.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.term_signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

int wait_child(pid_t pid, RunResult* r = nullptr) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (r) record_status(status, *r);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A child started with its output and error on pipes, and its input on one when asked.
struct Piped {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
  int in = -1;  // the write end of its standard input (non-blocking), or -1 for /dev/null
};

Piped start_piped(const std::vector<std::string>& argv, char* const* envp, bool with_input = false) {
  int fds[6] = {-1, -1, -1, -1, -1, -1};  // out, err, in: read end then write end of each
  auto close_all = [&] {
    for (int fd : fds)
      if (fd >= 0) close(fd);
  };
  for (int i = 0; i < (with_input ? 3 : 2); ++i) {
    if (pipe2(fds + 2 * i, O_CLOEXEC) != 0) {
      int e = errno;
      close_all();
      throw core::Error(std::string("Failed to create pipe: ") + std::strerror(e));
    }
  }
  // Only this side's end of the input is non-blocking: the child reads as usual.
  if (with_input) fcntl(fds[5], F_SETFL, fcntl(fds[5], F_GETFL) | O_NONBLOCK);
  Piped p;
  try {
    p.pid = start(argv, fds[1], fds[3], envp, fds[4]);
  } catch (...) {
    close_all();
    throw;
  }
  for (int i : {1, 3, 4})
    if (fds[i] >= 0) close(fds[i]);
  p.out = fds[0];
  p.err = fds[2];
  p.in = fds[5];
  return p;
}

// write(2) on a pipe whose reader may be gone: EPIPE instead of a SIGPIPE that ends the process.
ssize_t write_pipe(int fd, const char* data, std::size_t len) {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  const ssize_t n = write(fd, data, len);
  const int e = errno;
  if (n < 0 && e == EPIPE && !sigismember(&old, SIGPIPE)) {
    // Take the pending SIGPIPE this write raised, so unblocking does not deliver it.
    const timespec none{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = e;
  return n;
}

// Whether the child has ended (or cannot be waited for), without reaping it.
bool ended(pid_t pid) {
  siginfo_t info{};
  if (waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno != EINTR;
  return info.si_pid == pid;
}

// Waits until the child ends or the deadline passes, and leaves it for the caller to reap; true when
// it ended. The child's pidfd becomes readable when it ends. Without one (no descriptor left, or a
// kernel without pidfds) a thread waits for the end instead.
bool exits_by(pid_t pid, Clock::time_point deadline) {
  // Through syscall(): glibc 2.36 declares pidfd_open without C linkage for C++.
  if (int fd = int(syscall(SYS_pidfd_open, pid, 0)); fd >= 0) {
    pollfd pfd{fd, POLLIN, 0};
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      const int n = poll(&pfd, 1, int(left));
      if (n > 0 || (n < 0 && errno != EINTR)) break;
    }
    close(fd);
    return ended(pid);
  }
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread waiter([&] {
    siginfo_t info{};
    while (waitid(P_PID, pid, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    std::lock_guard lock(m);
    done = true;
    cv.notify_one();
  });
  bool in_time;
  {
    std::unique_lock lock(m);
    in_time = cv.wait_until(lock, deadline, [&] { return done; });
  }
  // A child past its limit is killed so that the waiter ends; the caller kills it again and reaps it.
  if (!in_time) kill(pid, SIGKILL);
  waiter.join();
  return in_time;
}

// Reads both pipes until they close or the deadline passes, handing each chunk to its callback
// (a false return closes that pipe), then reaps the child, killing it at the deadline. `input` is
// written to the child's input pipe meanwhile, as fast as the child takes it, and the pipe closed
// after it (or when the child stops reading).
RunResult pump(const Piped& p, Clock::time_point deadline, const std::function<bool(std::string_view)>& on_out,
               const std::function<void(std::string_view)>& on_err, std::string_view input = {}) {
  RunResult r;
  pollfd fds[3] = {{p.out, POLLIN, 0}, {p.err, POLLIN, 0}, {p.in, POLLOUT, 0}};
  if (p.in >= 0 && input.empty()) {
    close(p.in);
    fds[2].fd = -1;
  }
  int open_fds = 2;
  char buf[4096];
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      r.timed_out = true;
      break;
    }
    int n = poll(fds, 3, int(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    if (fds[2].fd >= 0 && fds[2].revents) {
      // Without POLLOUT the reader is gone (POLLERR): the rest of the input is dropped.
      bool done = !(fds[2].revents & POLLOUT);
      if (!done) {
        const ssize_t put = write_pipe(fds[2].fd, input.data(), input.size());
        if (put > 0) input.remove_prefix(std::size_t(put));
        done = input.empty() || (put < 0 && errno != EINTR && errno != EAGAIN);
      }
      if (done) {
        close(fds[2].fd);
        fds[2].fd = -1;
      }
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      bool keep = true;
      if (got > 0) {
        const std::string_view chunk(buf, size_t(got));
        if (i == 0)
          keep = on_out(chunk);
        else
          on_err(chunk);
      } else if (got == 0 || errno != EINTR) {
        keep = false;
      }
      if (!keep) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  if (r.timed_out) {
    kill(p.pid, SIGKILL);
    wait_child(p.pid, &r);
    r.exit_status = -1;
    return r;
  }
  // Output closed; the child may still linger a moment (or forever, if it closed its outputs).
  if (exits_by(p.pid, deadline)) {
    wait_child(p.pid, &r);
    return r;
  }
  kill(p.pid, SIGKILL);
  wait_child(p.pid, &r);
  r.exit_status = -1;
  r.timed_out = true;
  return r;
}

// This process's environment with `set` applied, as "NAME=value" texts.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& set) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    const auto name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [k, v] : set) replaced = replaced || k == name;
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& [k, v] : set) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

int spawn_detached_reaped(const std::vector<std::string>& argv) {
  pid_t pid = start(argv, -1, -1);
  std::thread([pid] { wait_child(pid); }).detach();
  return pid;
}

RunResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  const Piped p = start_piped(argv, environ);
  std::string out, err;
  RunResult r = pump(
      p, Clock::now() + timeout,
      [&](std::string_view c) {
        out.append(c);
        return true;
      },
      [&](std::string_view c) { err.append(c); });
  r.output = std::move(out);
  r.error = std::move(err);
  return r;
}

RunResult run_streaming(const std::vector<std::string>& argv, const StreamOptions& options) {
  auto env = environment_with(options.env);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const Piped p = start_piped(argv, envp.data(), !options.input.empty());
  std::string partial, err;
  bool reading = true;
  auto on_out = [&](std::string_view chunk) {
    for (std::size_t nl; reading && (nl = chunk.find('\n')) != std::string_view::npos;) {
      partial.append(chunk.substr(0, nl));
      chunk.remove_prefix(nl + 1);
      reading = !options.on_line || options.on_line(partial);
      partial.clear();
    }
    if (reading) partial.append(chunk);
    return reading;
  };
  auto on_err = [&](std::string_view chunk) {
    err.append(chunk);
    if (err.size() > options.error_tail) err.erase(0, err.size() - options.error_tail);
  };
  RunResult r = pump(p, Clock::now() + options.timeout, on_out, on_err, options.input);
  if (reading && !partial.empty() && options.on_line) options.on_line(partial);
  r.error = std::move(err);
  return r;
}

std::string file_url(const std::string& absolute_path) {
  return "file://" + core::text::percent_encode(absolute_path, "/-._~");
}

void close_on_exec_above_stderr() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // A kernel without close_range: mark each open descriptor.
  std::vector<int> fds;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    const auto name = e.path().filename().string();
    std::from_chars(name.data(), name.data() + name.size(), fd);
    if (fd > 2) fds.push_back(fd);
  }
  for (int fd : fds)
    if (const int flags = ::fcntl(fd, F_GETFD); flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

void replace_process(const std::string& exe, const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  if (args.empty()) args.push_back(const_cast<char*>(exe.c_str()));
  args.push_back(nullptr);
  close_on_exec_above_stderr();
  ::execv(exe.c_str(), args.data());
}

void replace_with_self(const std::vector<std::string>& argv) {
  std::error_code ec;
  std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  // An executable replaced by an update reads "<path> (deleted)": the new file has the path.
  constexpr std::string_view deleted = " (deleted)";
  if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
    exe.resize(exe.size() - deleted.size());
  if (ec || exe.empty()) exe = "/proc/self/exe";
  replace_process(exe, argv);
}

std::size_t reap_inherited_children(std::string_view end_prefix, std::chrono::milliseconds grace) {
  struct Child {
    pid_t pid;
    bool end;
  };
  std::vector<Child> children;
  const pid_t self = ::getpid();
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = e.path().filename().string();
    pid_t pid = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc() || pid <= 0) continue;
    std::ifstream f(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // "pid (comm) state ppid ...": the name may hold spaces and brackets, so read after the last ')'.
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    if (!(rest >> state >> ppid) || ppid != self) continue;
    const std::string comm = stat.substr(open + 1, close - open - 1);
    children.push_back({pid, !end_prefix.empty() && comm.starts_with(end_prefix)});
  }
  if (children.empty()) return 0;
  std::thread([children, grace] {
    const auto start = Clock::now();
    std::vector<Child> left = children;
    int signalled = 0;  // 0: none yet, then SIGTERM, then SIGKILL
    while (!left.empty()) {
      std::erase_if(left, [](const Child& c) {
        int status = 0;
        const pid_t r = ::waitpid(c.pid, &status, WNOHANG);
        return r == c.pid || (r < 0 && errno == ECHILD);
      });
      const bool ending = std::any_of(left.begin(), left.end(), [](const Child& c) { return c.end; });
      if (!ending) break;
      const auto waited = Clock::now() - start;
      const int due = waited >= 2 * grace ? SIGKILL : waited >= grace ? SIGTERM : 0;
      if (due && due != signalled) {
        signalled = due;
        for (const auto& c : left)
          if (c.end) ::kill(c.pid, due);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The others end in their own time, each reaped when it does.
    for (const auto& c : left) std::thread([pid = c.pid] { wait_child(pid); }).detach();
  }).detach();
  return children.size();
}

int open_with_system(const std::string& target) { return spawn_detached_reaped({"xdg-open", target}); }

void reveal_in_file_manager(const std::string& file) {
  try {
    auto r = run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.FileManager1",
                  "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1.ShowItems",
                  "array:string:" + file_url(file), "string:"},
                 std::chrono::seconds(5));
    if (r.exit_status == 0) return;
  } catch (const core::Error&) {
    // No dbus-send: fall back to opening the folder.
  }
  // xdg-open is started without waiting for it, so it cannot report that nothing opens folders:
  // ask first whether the desktop names a program for them.
  std::string handler;
  try {
    auto q = run({"xdg-mime", "query", "default", "inode/directory"}, std::chrono::seconds(5));
    if (q.exit_status == 0) handler = std::string(core::text::trim(q.output));
  } catch (const core::Error&) {
    // No xdg-mime: no program is known either.
  }
  if (handler.empty()) throw core::Error("no file manager is installed to show it");
  open_with_system(std::filesystem::path(file).parent_path().string());
}

}  // namespace os
