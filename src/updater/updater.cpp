/*
 * Updates the running program from a release manifest fetched over the network. An address from
 * manifest_url goes to check, which turns a newer manifest into an Update; download streams that
 * Update's package into a temporary file and returns it as a VerifiedPackage once the signature
 * holds, and install renames that file over the program. The Config passed to each step must stay
 * the same between download and install, since both derive the install location from it. Manifest
 * and package requests pass through the same address rule, and a failing step throws, leaving the
 * temporary file to its owner's destructor.
 */
#include "updater/updater.h"

#include "core/log.h"
#include "core/paths.h"
#include "core/version.h"
#include "net/http.h"
#include "updater/minisign.h"
#include "updater/version.h"
#include "updater_build_settings.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace updater {

namespace fs = std::filesystem;
using core::json;

namespace {

const auto& log() { return core::module_logger<"updater">(); }

std::string sys_error(int err) { return std::error_code(err, std::generic_category()).message(); }

bool loopback_host(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  in_addr a{};
  return ::inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

std::string insecure(std::string_view url) { return "the update address is not https: " + net::redact_url(url); }

std::string status_text(long status) { return "status " + std::to_string(status); }

// Used by download to place the temporary file and by install to choose the rename target, so the
// two agree on the directory.
fs::path install_target(const Config& c) {
  if (!c.install_path.empty()) return c.install_path;
  std::error_code ec;
  auto self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw core::Error("Failed to find the installed program: " + ec.message());
  return self;
}

// A private file beside `target`, so the final rename stays on one file system.
std::pair<int, fs::path> private_file_beside(const fs::path& target) {
  // For the target "/opt/app" the template is "/opt/.app.update-XXXXXX". mkstemp replaces the X's
  // in this very buffer and opens the file readable and writable by its owner alone; install sets
  // the final mode.
  std::string tmpl = (target.parent_path() / ("." + target.filename().string() + ".update-XXXXXX")).string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) throw core::Error("Failed to create the download file: " + sys_error(errno));
  return {fd, fs::path(tmpl)};
}

}  // namespace

bool secure_update_url(std::string_view url) {
  auto p = net::parse_url(url);
  return p && (p->scheme == "https" || (p->scheme == "http" && loopback_host(p->host)));
}

net::Request manifest_request(const Config& c, const std::string& url) {
  if (!secure_update_url(url)) throw net::Error(insecure(url));
  net::Request req;
  req.url = url;
  req.follow_redirects = true;
  // The first address was checked above; this applies the same test to redirect targets, so an
  // https address cannot lead on to plain http on another host.
  req.redirect_allowed = secure_update_url;
  req.timeout = std::chrono::seconds(60);
  req.low_speed = c.low_speed;
  req.headers = {{"Accept", "application/json"}};
  return req;
}

Config build_config() {
  Config c;
  // Trailing slashes are dropped next because manifest_url appends a path that starts with one.
  c.base_url = OSTREL_UPDATE_BASE_URL;
  while (!c.base_url.empty() && c.base_url.back() == '/') c.base_url.pop_back();
  c.pubkey = OSTREL_UPDATE_PUBKEY;
  c.install_path = OSTREL_UPDATE_INSTALL_PATH;
  c.current_version = core::kAppVersion;
  return c;
}

Config config_of(const core::AppHandle& app) {
  if (auto c = app->try_state<Config>()) return *c;
  return build_config();
}

std::string manifest_url(const Config& c, std::string_view channel) {
  // A missing key counts as not configured too, since no package could be verified without it.
  if (c.base_url.empty() || c.pubkey.empty()) throw core::Error(kNotConfigured);
  return c.base_url + (channel == "beta" ? "/latest-beta.json" : "/latest.json");
}

// Returns an empty optional when the offered version is equal or older, and throws when the
// manifest cannot be used. The key is tested again here because the address comes from the caller
// and need not have passed through manifest_url.
std::optional<Update> check(const Config& c, const std::string& url) {
  if (c.pubkey.empty()) throw core::Error(kNotConfigured);
  auto res = net::perform(manifest_request(c, url));
  const std::string invalid = "Could not fetch a valid release JSON from the remote";
  if (res.status < 200 || res.status > 299) throw core::Error(invalid + ": " + status_text(res.status));
  json m;
  try {
    m = core::parse_limited(res.body, 64);
  } catch (const core::Error& e) {
    throw core::Error(invalid + ": " + e.text());
  }
  if (!m.is_object() || !m.contains("version") || !m["version"].is_string())
    throw core::Error(invalid + ": the manifest has no version");
  Update u;
  u.version = m["version"].get<std::string>();
  auto offered = Version::parse(u.version);
  if (!offered) throw core::Error(invalid + ": the version " + u.version + " is not a semantic version");
  auto running = Version::parse(c.current_version);
  if (!running) throw core::Error("the running version is not a semantic version");
  // Decided before the platform entry is looked at, so a manifest that lacks this platform is an
  // error only when it offers something newer.
  if (!(*running < *offered)) return std::nullopt;

  auto platforms = m.find("platforms");
  if (platforms == m.end() || !platforms->is_object() || !platforms->contains(c.platform))
    throw core::Error("the platform `" + c.platform + "` was not found in the manifest's `platforms` object");
  const json& entry = (*platforms)[c.platform];
  if (!entry.is_object() || !entry.contains("url") || !entry["url"].is_string() || !entry.contains("signature") ||
      !entry["signature"].is_string())
    throw core::Error(invalid + ": the entry of `" + c.platform + "` needs a url and a signature");
  u.url = entry["url"].get<std::string>();
  u.signature = entry["signature"].get<std::string>();
  // Refuses the package address while checking, before an update is offered; download tests it
  // again through manifest_request.
  if (!secure_update_url(u.url)) throw core::Error(invalid + ": " + insecure(u.url));
  // Notes and date are optional: a missing value or one of another type leaves the field empty
  // instead of failing the check.
  if (auto n = m.find("notes"); n != m.end() && n->is_string()) u.notes = n->get<std::string>();
  if (auto d = m.find("pub_date"); d != m.end() && d->is_string()) u.pub_date = d->get<std::string>();
  u.manifest_url = url;
  // Must come after the last use of `entry`, which refers into `m`.
  u.raw = std::move(m);
  return u;
}

// The file held so far moves into `old`, whose destructor deletes it at the end of the block, so
// assigning over a package does not leave its file behind.
VerifiedPackage& VerifiedPackage::operator=(VerifiedPackage&& o) noexcept {
  if (this != &o) {
    VerifiedPackage old(std::move(*this));
    file_ = std::exchange(o.file_, {});
  }
  return *this;
}

// An empty path means the file was moved away or released. Removal errors are dropped because a
// destructor has no way to report them.
VerifiedPackage::~VerifiedPackage() {
  if (file_.empty()) return;
  std::error_code ec;
  fs::remove(file_, ec);
}

VerifiedPackage download(const Config& c, const Update& u, const Progress& p) {
  // Both are read before any byte arrives, so a bad key or signature fails without a download.
  const auto key = minisign::parse_public_key(c.pubkey);
  const auto sig = minisign::parse_signature(u.signature);
  // The signature names its key: a package signed by another key is refused unfetched.
  if (sig.key_id != key.key_id)
    throw core::Error("Update signature verification failed: the signature was made with another key (key id mismatch)");
  auto [fd, path] = private_file_beside(install_target(c));
  VerifiedPackage pkg(path);  // removes the file on every failure below
  // Declared after `pkg`, so on an exception the descriptor is closed before the file is removed.
  struct Closer {
    int fd;
    ~Closer() { if (fd >= 0) ::close(fd); }
  } closer{fd};

  std::string write_error;
  long status = 0;
  std::uint64_t seen = 0, written = 0;
  bool started = false, too_large = false;
  net::Sink sink;
  // Keeps the status outside the callback for the checks after the transfer. A length counts only
  // if the whole value is a number; a response without a usable one passes here and is limited by
  // on_data.
  sink.on_headers = [&](long s, const net::Headers& headers) {
    status = s;
    if (s < 200 || s > 299) return false;
    for (const auto& [name, value] : headers) {
      std::uint64_t length = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
      if (name == "content-length" && ec == std::errc() && end == value.data() + value.size() &&
          length > c.max_package_bytes)
        too_large = true;
    }
    return !too_large;
  };
  sink.on_data = [&](std::string_view chunk) {
    // Counted before writing, so the chunk that crosses the limit is not stored: with a limit of
    // 100 and 90 bytes written, a chunk of 20 makes 110 and is refused.
    written += chunk.size();
    if (written > c.max_package_bytes) {
      too_large = true;
      return false;
    }
    while (!chunk.empty()) {
      // write may take only part of the chunk; the loop drops what was taken and goes on with the
      // rest, and an interrupted call is simply retried.
      ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        write_error = sys_error(errno);
        return false;
      }
      chunk.remove_prefix(std::size_t(n));
    }
    return true;
  };
  sink.on_progress = [&](std::uint64_t received, std::optional<std::uint64_t> total) {
    if (!started && p.started) p.started(total);
    started = true;
    // `received` is a running total, while the listener gets the increase: totals of 4096 and then
    // 10000 are reported as 4096 and 5904.
    if (p.chunk) p.chunk(received - seen, total);
    seen = received;
  };
  net::Request req = manifest_request(c, u.url);
  // Drops the Accept header for JSON, which fits the manifest but not a package.
  req.headers.clear();
  req.timeout = std::chrono::milliseconds(0);  // a package may take long; a stalled one fails by low_speed
  const auto refuse_size = [&] {
    return core::Error("Download request failed: the update package is larger than " +
                       std::to_string(c.max_package_bytes) + " bytes");
  };
  try {
    auto res = net::perform(req, sink);
    if (status == 0) status = res.status;
  } catch (const net::Error& e) {
    // A callback that stops the transfer can surface as a network error, so the causes recorded by
    // the callbacks are reported first.
    if (too_large) throw refuse_size();
    if (!write_error.empty()) throw core::Error("Failed to write the update package: " + write_error);
    throw;
  }
  if (too_large) throw refuse_size();
  if (status < 200 || status > 299) throw core::Error("Download request failed with " + status_text(status));
  // Without any progress report `started` has not been called yet; listeners still get it before
  // `finished`.
  if (!started && p.started) p.started(std::uint64_t(0));
  // Flushes the contents before install can rename the file, so a crash after the rename does not
  // leave a program with missing data.
  if (::fsync(fd) != 0) throw core::Error("Failed to write the update package: " + sys_error(errno));
  // Marks the end of the transfer, not success: the signature is checked afterwards and can still
  // fail.
  if (p.finished) p.finished();
  try {
    minisign::verify_file(key, sig, path);
  } catch (const core::Error& e) {
    throw core::Error("Update signature verification failed: " + e.text());
  }
  log()->info("[Updater] Verified the signature of version {}", u.version);
  return pkg;
}

// Takes the package by value, so a throw before the rename lets its destructor delete the file.
void install(const Config& c, VerifiedPackage pkg) {
  const fs::path target = install_target(c);
  const fs::path file = pkg.file();
  if (file.empty()) throw core::Error("No verified update package to install");
  mode_t mode = 0755;
  struct stat st{};
  // Keeps the permission bits of the program being replaced, without set-user-ID, set-group-ID or
  // sticky bits; 0755 applies when there is none. With the next step 0640 becomes 0750, since
  // (0640 & 0444) >> 2 is 0110.
  if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 0777;
  mode |= (mode & 0444) >> 2;  // the package is a program: executable wherever it is readable
  // Done before the rename, so the program is already executable when it appears under its final
  // name.
  if (::chmod(file.c_str(), mode) != 0) throw core::Error("Failed to install update: " + sys_error(errno));
  if (::rename(file.c_str(), target.c_str()) != 0) throw core::Error("Failed to install update: " + sys_error(errno));
  // The file now belongs to the install location; the destructor must not act on the old name.
  pkg.release();
  // Syncing the directory makes the rename itself durable. The new program is already in place, so
  // a failure here is not reported.
  int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  log()->info("[Updater] Installed the update at {}", core::paths::path_text(target));
}

// Reads fixed positions, then an optional fraction and an offset. "2025-01-15T09:05:00.250+05:30"
// gives "2025-01-15 9:05:00.25 +05:30:00": the hour loses its leading zero, the fraction its
// trailing ones, and the offset gains seconds.
std::optional<std::string> render_date(std::string_view s) {
  auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    if (at + n > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  auto y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2), h = digits(11, 2), mi = digits(14, 2), se = digits(17, 2);
  // The digit tests come first: once the seconds at 17 and 18 are read, the text has at least 19
  // characters and the separator positions can be indexed.
  if (!y || !mo || !d || !h || !mi || !se || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      s[13] != ':' || s[16] != ':' || *mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 || *mi > 59 || *se > 60)
    return std::nullopt;
  std::size_t i = 19;
  std::string frac;
  if (i < s.size() && s[i] == '.') {
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) frac += s[i];
    if (frac.empty() || frac.size() > 9) return std::nullopt;
  }
  while (frac.size() > 1 && frac.back() == '0') frac.pop_back();
  if (frac.empty()) frac = "0";
  std::string offset;
  const auto rest = s.substr(std::min(i, s.size()));
  if (rest == "Z" || rest == "z") {
    offset = "+00:00:00";
  } else {
    // With `i` at the sign, hours start at i + 1 and minutes at i + 4; the size test rejects
    // anything after them.
    auto oh = digits(i + 1, 2), om = digits(i + 4, 2);
    if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || rest[3] != ':' || !oh || !om || *oh > 23 || *om > 59)
      return std::nullopt;
    offset = std::string(rest.substr(0, 6)) + ":00";
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %d:%02d:%02d.", *y, *mo, *d, *h, *mi, *se);
  return std::string(buf) + frac + " " + offset;
}

}  // namespace updater
