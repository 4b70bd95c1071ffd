/*
 * Streams an HTTP body into a partial file, checks it and renames it over the target, so an
 * unfinished body does not appear under the target's name. The transfer callbacks share the
 * descriptor, the byte counts and the error text with the checks that follow the transfer.
 * DownloadSlot keeps a process-wide set of busy targets; fetch_to_file takes no slot itself, so a
 * caller must hold one for the target around the call.
 */
#include "models/fetch.h"

#include "core/error.h"
#include "core/paths.h"
#include "net/http.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>

namespace models {

namespace {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

std::mutex& slot_mutex() {
  static std::mutex m;
  return m;
}
std::condition_variable& slot_cv() {
  static std::condition_variable c;
  return c;
}
// Read and changed only with slot_mutex() held.
std::set<fs::path>& running() {
  static std::set<fs::path> r;
  return r;
}

}  // namespace

DownloadSlot::DownloadSlot(fs::path target) : target_(std::move(target)) {
  std::unique_lock l(slot_mutex());
  slot_cv().wait(l, [&] { return !running().contains(target_); });
  running().insert(target_);
}

DownloadSlot::~DownloadSlot() {
  {
    std::lock_guard l(slot_mutex());
    running().erase(target_);
  }
  // Waiters for different files share one condition variable, so all are woken and each rechecks
  // its own target. Waking a single one could pick a call whose file is still busy.
  slot_cv().notify_all();
}

std::uint8_t download_percent(std::uint64_t downloaded, std::uint64_t total) {
  if (total == 0) return 0;
  // Rounds down, so 2 of 3 bytes is 66. A body longer than announced can pass 100: 300 of 100
  // bytes gives 300, which is cut to 255 to fit the return type.
  const double pct = std::floor(static_cast<double>(downloaded) / static_cast<double>(total) * 100.0);
  return pct > 255 ? 255 : static_cast<std::uint8_t>(pct);
}

std::uint64_t fetch_to_file(const FetchSpec& spec, const DownloadProgress& progress) {
  int fd = ::open(spec.partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, core::paths::kPrivateFileMode);
  if (fd < 0) throw core::Error("Cannot create " + spec.partial.string() + ": " + errno_text(errno));
  const std::string cannot_write = "Cannot write " + spec.partial.string() + ": ";
  std::uint64_t downloaded = 0, total = 0;
  std::string head, error;
  // The partial file goes at once. Where its folder no longer allows that (made read-only meanwhile),
  // it is at least emptied through the descriptor still open, so its space comes back now; the
  // leftover is removed with the folder's other leftovers later.
  auto fail = [&](const std::string& msg) -> core::Error {
    std::error_code rm;
    // fs::remove also returns false, but without an error, when the file is already gone; only a
    // real refusal leads to the truncation.
    if (!fs::remove(spec.partial, rm) && rm && fd >= 0 && ::ftruncate(fd, 0) != 0) {
      // Not even emptied: the failure that ended the download is still the one to report.
    }
    if (fd >= 0) ::close(fd);
    fd = -1;
    return core::Error(msg);
  };

  net::Request req;
  req.url = spec.url;
  req.follow_redirects = true;
  req.max_redirects = 10;
  req.timeout = std::chrono::milliseconds(0);
  net::Sink sink;
  sink.on_headers = [&](long status, const net::Headers& headers) {
    if (status < 200 || status > 299) return false;
    // The total stays 0 when the header is absent or holds no number, and 0 switches off the
    // length checks below.
    for (const auto& [k, v] : headers)
      if (k == "content-length") std::from_chars(v.data(), v.data() + v.size(), total);
    return true;
  };
  sink.on_data = [&](std::string_view chunk) {
    // write may take only part of a chunk, so the rest is offered again until nothing is left.
    for (std::string_view left = chunk; !left.empty();) {
      const ssize_t n = ::write(fd, left.data(), left.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A write of 0 bytes sets no errno, so it is reported as a full disk.
        error = cannot_write + errno_text(n < 0 ? errno : ENOSPC);
        return false;
      }
      left.remove_prefix(std::size_t(n));
    }
    downloaded += chunk.size();
    // The magic can be split across chunks: for four bytes and chunks of 3 and 10, head takes 3
    // and then 1.
    if (head.size() < spec.magic.size()) head.append(chunk.substr(0, spec.magic.size() - head.size()));
    try {
      if (progress) progress(downloaded, total);
    } catch (const std::exception& e) {
      error = core::error_text(e);
      return false;
    }
    return true;
  };

  net::Response resp;
  try {
    resp = net::perform(req, sink);
  } catch (const net::Error& e) {
    // A failed write or progress call is the cause of whatever the transport then reports, so its
    // text goes first.
    if (!error.empty()) throw fail(error);
    // A body that ended early is reported as such, whatever the transport says about it.
    if (total != 0 && downloaded != total) throw fail(spec.incomplete_text(downloaded, total));
    throw fail(e.what());
  }
  if (resp.status < 200 || resp.status > 299) throw fail("Download failed: HTTP status " + std::to_string(resp.status));
  if (total != 0 && downloaded != total) throw fail(spec.incomplete_text(downloaded, total));
  // Forced out before the rename; otherwise a crash could leave the target's name on a file whose
  // content never reached the disk.
  if (::fsync(fd) != 0) throw fail(cannot_write + errno_text(errno));
  if (head != spec.magic) throw fail(spec.magic_error);
  if (spec.verify) {
    try {
      spec.verify(spec.partial);
    } catch (const core::Error& e) {
      throw fail(e.text());
    }
  }
  std::error_code ec;
  // Replaces an existing target in one step, which needs both paths on the same file system.
  fs::rename(spec.partial, spec.target, ec);
  if (ec) throw fail("Cannot save the model as " + spec.target.string() + ": " + ec.message());
  ::close(fd);
  return downloaded;
}

}  // namespace models
