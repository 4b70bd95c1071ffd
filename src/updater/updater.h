// The self-update facility: the update manifest of a channel, the version check for this
// platform, the streamed download of the package, its minisign check against the configured key
// and the atomic install of the verified package. Every function here blocks: call it from the
// blocking pool.
#pragma once

#include "core/app.h"
#include "core/json.h"
#include "net/http.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace updater {

inline constexpr const char* kPlatform = "linux-x86_64";
inline constexpr const char* kNotConfigured = "Updates are not configured in this build";
// Generous for one program file, so that a hostile feed cannot fill the disk.
inline constexpr std::uint64_t kDefaultMaxPackageBytes = std::uint64_t(1) << 30;

struct Config {
  std::string base_url;                // the bucket holding "latest.json" and "latest-beta.json"
  std::string pubkey;                  // base64 text of a minisign public-key file
  std::filesystem::path install_path;  // the file a package replaces; empty: the running program
  std::string current_version;
  std::string platform = kPlatform;
  // What counts as a stalled transfer, for the manifest and the package alike.
  net::LowSpeed low_speed{};
  // The largest package taken: a longer announced length is refused before any byte, a longer
  // body while it streams to disk.
  std::uint64_t max_package_bytes = kDefaultMaxPackageBytes;
};

// Manifests and packages come over https only; plain http only from this machine (loopback), for
// tests. Redirects are held to the same rule.
bool secure_update_url(std::string_view url);
// The GET of a manifest: redirects followed within that rule, the configuration's stall limit.
// Throws net::Error for an address outside the rule.
net::Request manifest_request(const Config& c, const std::string& url);

// The build's settings (empty address or key: updates are not configured).
Config build_config();
// The configuration registered with the application (tests, the test bridge), else the build's.
Config config_of(const core::AppHandle& app);

// "<base>/latest-beta.json" for the channel "beta", "<base>/latest.json" for every other text.
// Throws core::Error(kNotConfigured) without a base address.
std::string manifest_url(const Config& c, std::string_view channel);

struct Update {
  std::string version;  // as the manifest wrote it
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;        // the package for this platform
  std::string signature;  // its minisign signature
  std::string manifest_url;
  core::json raw;  // the manifest
};

// Fetches the manifest at `url`; an update when it offers a version newer than the running one
// for this platform. Throws core::Error with the facility's message.
std::optional<Update> check(const Config& c, const std::string& url);

struct Progress {
  std::function<void(std::optional<std::uint64_t> total)> started;
  std::function<void(std::uint64_t chunk, std::optional<std::uint64_t> total)> chunk;
  std::function<void()> finished;
};

// A downloaded package whose signature has been verified, in a private file beside the install
// location; removed unless installed.
class VerifiedPackage {
 public:
  VerifiedPackage() = default;
  explicit VerifiedPackage(std::filesystem::path file) : file_(std::move(file)) {}
  VerifiedPackage(VerifiedPackage&& o) noexcept : file_(std::exchange(o.file_, {})) {}
  VerifiedPackage& operator=(VerifiedPackage&& o) noexcept;
  ~VerifiedPackage();
  const std::filesystem::path& file() const { return file_; }
  std::filesystem::path release() { return std::exchange(file_, {}); }

 private:
  std::filesystem::path file_;
};

// Streams the package to a private file and verifies its signature; nothing is installed.
VerifiedPackage download(const Config& c, const Update& u, const Progress& p);
// Puts a verified package in place of the install location in one rename.
void install(const Config& c, VerifiedPackage pkg);

// The manifest's publication time as the page's update record shows it, e.g.
// "2025-01-15 12:00:00.0 +00:00:00"; empty when it does not read as RFC 3339.
std::optional<std::string> render_date(std::string_view rfc3339);

}  // namespace updater
