#include "lib/instance_lock.h"

#include "core/error.h"
#include "core/paths.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ostrel {

std::shared_ptr<InstanceLock> InstanceLock::acquire(const std::filesystem::path& app_data) {
  std::error_code ec;
  core::paths::create_private_dirs(app_data, ec);
  const auto path = app_data / kInstanceLockFile;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw core::Error("Cannot open " + path.string() + ": " + std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    char buf[32] = {};
    const auto n = ::pread(fd, buf, sizeof buf - 1, 0);
    ::close(fd);
    if (err != EWOULDBLOCK) throw core::Error("Cannot lock " + path.string() + ": " + std::strerror(err));
    std::string owner(buf, n > 0 ? std::size_t(n) : 0);
    while (!owner.empty() && (owner.back() == '\n' || owner.back() == ' ')) owner.pop_back();
    throw core::Error("Ostrel Recorder is already running" + (owner.empty() ? "" : " (process " + owner + ")") +
                      " with the data folder " + app_data.string() +
                      ", perhaps in another desktop session. Only one copy can use a data folder at a time, so "
                      "this one is closing; its recordings are left as they are.");
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) {
    // The process id is only for the message another copy shows; the lock itself is what counts.
    [[maybe_unused]] auto written = ::pwrite(fd, pid.data(), pid.size(), 0);
  }
  return std::shared_ptr<InstanceLock>(new InstanceLock(fd));
}

InstanceLock::~InstanceLock() { ::close(fd_); }

}  // namespace ostrel
