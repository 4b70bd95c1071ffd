// Folders that fail as a user's disk can: read-only from one moment on, or full. The mounts live in
// a mount namespace of the test process's own, so they go with it however it ends.
#pragma once

#include <sched.h>
#include <sys/mount.h>

#include <filesystem>
#include <string>

namespace testsupport {

// Moves this process into a mount namespace of its own (it must still be single-threaded); false
// when the system does not allow it.
inline bool own_mount_namespace() {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// Makes `dir` read-only from now on: a read-only bind mount of it over itself. Descriptors opened
// before keep writing, as on a disk that the system remounted read-only; nothing can be made,
// renamed or removed in it any more.
inline bool make_read_only(const std::filesystem::path& dir) {
  return ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
         ::mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

// A disk of `bytes` at `dir`.
inline bool mount_small_disk(const std::filesystem::path& dir, std::size_t bytes) {
  std::filesystem::create_directories(dir);
  return ::mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + std::to_string(bytes)).c_str()) == 0;
}

}  // namespace testsupport
