// The page's files: each stored Brotli-compressed under its path ("/index.html",
// "/assets/app-1a2b.js"), served decompressed with the content type of its extension. The program
// embeds the built page at build time; the test bridge and tests may load a folder instead.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

struct EmbeddedFile {
  const char* path;
  const unsigned char* data;  // Brotli stream
  std::size_t size;
};

// The content type for a file name by its extension; "application/octet-stream" when unknown.
std::string mime_for(std::string_view path);

std::string brotli_compress(std::string_view data);
// Throws core::Error when `data` is no valid Brotli stream.
std::string brotli_decompress(std::string_view data);

class PageBundle {
 public:
  // The page embedded in the program at build time.
  static std::shared_ptr<const PageBundle> embedded();
  // Every file below `dir`, compressed now. Throws core::Error when the folder cannot be read.
  static std::shared_ptr<const PageBundle> from_dir(const std::filesystem::path& dir);

  // The decompressed file for a request path ("/" and "" mean "/index.html"); empty when the path
  // is not in the bundle.
  std::optional<std::string> read(std::string_view path) const;
  std::size_t size() const { return files_.size(); }
  std::size_t compressed_size(std::string_view path) const;

 private:
  std::map<std::string, std::string, std::less<>> files_;  // path -> Brotli bytes
};

// The content-security policy sent with every page file: scripts only from the page itself; media
// also from `media_origin` (the shell's media server) when one is given.
std::string content_security_policy(std::string_view media_origin = {});

}  // namespace shell
