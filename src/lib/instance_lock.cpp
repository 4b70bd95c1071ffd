#include "lib/instance_lock.h"

#include "core/error.h"
#include "core/paths.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ostrel {

namespace {

// Why the program cannot keep its data: `folder` (the data folder, or the nearest of its parents
// that exists when it could not be made) cannot be written.
core::Error unwritable(const std::filesystem::path& app_data, const std::filesystem::path& folder,
                       const std::string& reason) {
  std::string text = "Ostrel Recorder cannot write to the folder " + folder.string() + " (" + reason + ")";
  if (folder != app_data) text += ", so it cannot create its data folder " + app_data.string();
  return core::Error(text +
                     ". Make that folder writable, or set XDG_DATA_HOME to a folder that is, and start it again.");
}

// The nearest folder of `path` and its parents that exists.
std::filesystem::path nearest_existing(std::filesystem::path path) {
  std::error_code ec;
  while (path.has_relative_path() && !std::filesystem::exists(path, ec)) path = path.parent_path();
  return path;
}

}  // namespace

std::shared_ptr<InstanceLock> InstanceLock::acquire(const std::filesystem::path& app_data) {
  std::error_code ec;
  core::paths::create_private_dirs(app_data, ec);
  if (ec) throw unwritable(app_data, nearest_existing(app_data.parent_path()), ec.message());
  const auto path = app_data / kInstanceLockFile;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM))
    throw unwritable(app_data, app_data, std::strerror(errno));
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
