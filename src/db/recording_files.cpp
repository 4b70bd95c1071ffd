#include "db/recording_files.h"

#include "core/error.h"
#include "core/paths.h"
#include "core/utf8.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace db::recording_files {

fs::path app_data(const core::AppHandle& app, const std::string& prefix) {
  try {
    return app->app_data_dir();
  } catch (const std::exception& e) {
    throw core::Error(prefix + e.what());
  }
}

fs::path recording_folder(const core::AppHandle& app, std::string_view id, const std::string& prefix) {
  // The id is checked first, so a bad id never depends on the resolver.
  if (!core::paths::is_plain_component(id)) throw core::Error(core::paths::kInvalidRecordingId);
  return recording_folder(app_data(app, prefix), id);
}

fs::path recording_folder(const fs::path& app_data, std::string_view id) {
  if (!core::paths::is_plain_component(id)) throw core::Error(core::paths::kInvalidRecordingId);
  return core::paths::recordings_dir(app_data) / std::string(id);
}

std::string read_bytes(const fs::path& p) {
  // Plain read(2), so a folder where a file should be fails (EISDIR) instead of reading as empty.
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw core::Error(std::strerror(errno));
  // Read straight into a text of the file's size: growing it as the bytes come would hold up to
  // twice the file, and a copy of it while it moves.
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.resize(static_cast<size_t>(st.st_size));
  size_t filled = 0;
  char more[64 * 1024];
  for (;;) {
    // Past the size the file had, a file that grew meanwhile comes through a small buffer.
    const bool room = filled < out.size();
    ssize_t n = room ? ::read(fd, out.data() + filled, out.size() - filled) : ::read(fd, more, sizeof more);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      throw core::Error(std::strerror(err));
    }
    if (n == 0) break;
    if (!room) out.append(more, static_cast<size_t>(n));
    filled += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(filled);
  return out;
}

std::string read_text_or_empty(const fs::path& p, const std::string& prefix) {
  if (!path_exists(p)) return {};
  std::string text;
  try {
    text = read_bytes(p);
  } catch (const core::Error& e) {
    throw e.with_context(prefix);
  }
  if (!core::utf8::is_valid(text)) throw core::Error(prefix + "stream did not contain valid UTF-8");
  return text;
}

void save_user_file(const fs::path& folder, const char* name, std::string_view content,
                    const std::string& write_prefix) {
  std::error_code ec;
  core::paths::create_private_dirs(folder, ec);
  if (ec) throw core::Error("Failed to create recording directory: " + ec.message());
  try {
    core::paths::write_file_atomic(folder / name, content);
  } catch (const core::Error& e) {
    throw e.with_context(write_prefix);
  }
}

bool lies_inside(const fs::path& candidate, const fs::path& folder) {
  std::error_code ec;
  auto c = fs::canonical(candidate, ec);
  if (ec) return false;
  auto f = fs::canonical(folder, ec);
  if (ec) return false;
  auto ci = c.begin();
  for (auto fi = f.begin(); fi != f.end(); ++fi, ++ci)
    if (ci == c.end() || *ci != *fi) return false;
  return ci != c.end();
}

}  // namespace db::recording_files
