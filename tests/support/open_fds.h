// The open descriptors of a process as /proc shows them, for tests of what a child or a new run
// inherits.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <map>
#include <string>

namespace testsupport {

// Descriptor → what it refers to ("/dev/null", "socket:[123]", "pipe:[45]" ...) of the process
// `pid` ("self" for this one). The descriptor of the listing itself is left out.
inline std::map<int, std::string> open_fds(const std::string& pid = "self") {
  std::map<int, std::string> out;
  const std::filesystem::path dir = "/proc/" + pid + "/fd";
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const auto name = it->path().filename().string();
    int fd = -1;
    std::from_chars(name.data(), name.data() + name.size(), fd);
    std::error_code link_ec;
    auto target = std::filesystem::read_symlink(it->path(), link_ec).string();
    if (link_ec) continue;  // closed meanwhile
    // The listing's own descriptor points at the folder being listed.
    if (pid == "self" && target == "/proc/" + std::to_string(::getpid()) + "/fd") continue;
    out[fd] = target;
  }
  return out;
}

// The descriptors above standard error of `open_fds`, as "fd -> target" lines; empty when none.
inline std::string fds_above_stderr(const std::map<int, std::string>& fds) {
  std::string out;
  for (const auto& [fd, target] : fds)
    if (fd > 2) out += std::to_string(fd) + " -> " + target + "\n";
  return out;
}

// This process's sockets that a started program would inherit (no close-on-exec flag).
inline std::string inheritable_sockets() {
  std::string out;
  for (const auto& [fd, target] : open_fds())
    if (target.rfind("socket:", 0) == 0 && !(::fcntl(fd, F_GETFD) & FD_CLOEXEC))
      out += std::to_string(fd) + " -> " + target + "\n";
  return out;
}

}  // namespace testsupport
