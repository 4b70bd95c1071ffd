// The media server: WebKitGTK's media player loads only http(s), not the asset:// scheme, so audio
// elements read recordings from a loopback HTTP server inside this process. It serves exactly what
// the asset protocol serves (the same scope, Range and refusals, through the same code) under a
// random secret first path segment, so another user or process on the machine cannot read the
// recordings; it runs on a thread of its own with its own GLib main context.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace shell {

class MediaServer {
 public:
  // Listens on 127.0.0.1 on a free port and serves files inside `root`; throws core::Error when
  // the socket or the secret cannot be had.
  MediaServer(std::filesystem::path root, std::string allow_origin);
  ~MediaServer();
  MediaServer(const MediaServer&) = delete;
  MediaServer& operator=(const MediaServer&) = delete;

  // "http://127.0.0.1:<port>": the origin for the content-security policy.
  const std::string& origin() const { return origin_; }
  // The origin and the secret segment; a file's address is this plus its percent-encoded absolute
  // path, as after asset://localhost.
  const std::string& base() const { return base_; }

  struct Impl;

 private:
  std::unique_ptr<Impl> d_;
  std::string origin_;
  std::string base_;
};

// 128 bits from the kernel's random source, as 32 hex digits; throws core::Error when it fails.
std::string random_secret();

}  // namespace shell
