/*
 * Works out the program's folders from the environment, and opens, creates and replaces files and
 * folders with fixed modes. The folder functions only build paths and create nothing; folders come
 * into being through create_private_dirs, which write_file_atomic calls for the target's parent.
 * System call errors are copied out of errno before any cleanup call can change it.
 */
#include "core/paths.h"

#include "core/error.h"
#include "core/utf8.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>

namespace core::paths {

namespace {

// Unset, empty and relative values all give an empty path, which data_home takes as a reason to
// try the next variable.
fs::path env_dir(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return {};
  fs::path p(v);
  return p.is_absolute() ? p : fs::path{};
}

}  // namespace

fs::path data_home() {
  if (auto p = env_dir("XDG_DATA_HOME"); !p.empty()) return p;
  if (auto h = env_dir("HOME"); !h.empty()) return h / ".local" / "share";
  throw Error("unknown path: neither XDG_DATA_HOME nor HOME names a folder");
}

fs::path app_data_dir() { return data_home() / kIdentifier; }

fs::path database_dir() {
  // Set APPDATA is used as it stands: empty means the working directory.
  if (const char* v = std::getenv("APPDATA")) return fs::path(v);
  // With no data home the folder is a relative path, so it is found from the working directory.
  try {
    return data_home() / "ostrel-recorder";
  } catch (const Error&) {
    return fs::path("ostrel-recorder");
  }
}

fs::path recordings_dir(const fs::path& app_data) { return app_data / "recordings"; }

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

std::string path_text(const fs::path& p) { return utf8::to_lossy(p.native()); }

bool is_plain_component(std::string_view name) {
  if (name.empty() || name.size() > NAME_MAX || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

int open_regular(const fs::path& p, int flags, std::size_t& size) {
  // O_NONBLOCK keeps a read-only open of a pipe from waiting for a writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. The type is then checked on the descriptor, so it
  // describes what was really opened.
  const int fd = ::open(p.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return kNotRegular;
  }
  size = std::size_t(st.st_size);
  return fd;
}

bool create_private_dirs(const fs::path& dir, std::error_code& ec) {
  ec.clear();
  if (dir.empty()) return false;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) ec = std::make_error_code(std::errc::not_a_directory);
    return false;
  }
  const fs::path parent = dir.parent_path();
  // Parents are made first: for "a/b/c" with only "a" present, "a/b" is created and then "a/b/c".
  // The recursion ends at an existing folder, at a single relative name, whose parent is empty, or
  // at "/", which is its own parent.
  if (!parent.empty() && parent != dir) {
    create_private_dirs(parent, ec);
    if (ec) return false;
  }
  if (::mkdir(dir.c_str(), kPrivateDirMode) != 0) {
    const int e = errno;
    // Made meanwhile by someone else, or "a/b/" after "a/b": a folder is what was asked for.
    if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return false;
    ec = std::error_code(e, std::generic_category());
    return false;
  }
  // The umask may only take bits away; this also gives the owner's back if it took those.
  ::chmod(dir.c_str(), kPrivateDirMode);
  return true;
}

bool create_private_dirs(const fs::path& dir) {
  std::error_code ec;
  const bool made = create_private_dirs(dir, ec);
  if (ec) throw fs::filesystem_error("cannot create directories", dir, ec);
  return made;
}

void write_file_atomic(const fs::path& target, std::string_view data) {
  std::error_code ec;
  if (target.has_parent_path()) {
    create_private_dirs(target.parent_path(), ec);
    if (ec) throw Error("Failed to create folder " + target.parent_path().string() + ": " + ec.message());
  }
  std::random_device rd;
  fs::path tmp = target;
  // The temporary file sits in the target's folder because rename cannot cross file systems. The
  // process id and a random number keep writers apart, and O_EXCL makes a name clash fail instead
  // of reusing a file.
  tmp += ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(rd());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFileMode);
  if (fd < 0) throw Error("Failed to write " + target.string() + ": " + std::strerror(errno));
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    // A write may take only part of the data, so the loop moves on by what was accepted; an
    // interrupted call is simply repeated.
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      throw Error("Failed to write " + target.string() + ": " + std::strerror(e));
    }
    p += n;
    left -= size_t(n);
  }
  // The data is synced before the rename, so that the target's name is not moved to contents still
  // waiting to be written.
  int synced = ::fsync(fd);
  int e = errno;
  // A close error counts only when fsync succeeded, so the first failure is the one reported.
  if (::close(fd) != 0 && synced == 0) {
    synced = -1;
    e = errno;
  }
  if (synced != 0) {
    ::unlink(tmp.c_str());
    throw Error("Failed to write " + target.string() + ": " + std::strerror(e));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    throw Error("Failed to write " + target.string() + ": " + std::strerror(e));
  }
}

}  // namespace core::paths
