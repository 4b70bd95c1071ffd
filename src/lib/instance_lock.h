// The program's hold on its app data folder: one running copy per folder, also across desktop
// sessions (the single-instance check of the session bus holds only within one).
#pragma once

// The setup step first takes an exclusive lock on "instance.lock" in the app data folder
// (`lib/instance_lock.h`; it holds the owner's process id) and keeps it for the process's life: a
// copy from another desktop session, which the session bus's single-instance check does not reach,
// says that another copy runs and ends before it opens the database, so start-up recovery never
// touches a recording whose owner is alive. A setup that fails (that copy, or a data folder that
// cannot be written, named in the message) shows its reason in a dialog and ends with status 1 once
// the user closes it.

#include <filesystem>
#include <memory>
#include <string>

namespace ostrel {

inline constexpr const char* kInstanceLockFile = "instance.lock";

// An exclusive lock (flock) on "<app data>/instance.lock", which also holds the owner's process
// id; released when the object goes or the process ends, however it ends.
class InstanceLock {
 public:
  // Takes the lock; throws core::Error with a plain explanation when another copy holds it.
  static std::shared_ptr<InstanceLock> acquire(const std::filesystem::path& app_data);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace ostrel
