// The asset protocol's scope: `asset://localhost/<percent-encoded absolute path>` serves a file
// only when its real path (symlinks resolved) lies inside the recordings folder, with HTTP Range
// support so audio can seek.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

// The canonical file for a request path, or core::Error when it is outside `root` (after
// resolving "..", symlinks and percent escapes), missing or not a regular file.
std::filesystem::path resolve_in_scope(const std::filesystem::path& root, std::string_view url_path);

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

// One "bytes=" range of a file of `size` bytes. Empty for no header or a form we do not serve
// (several ranges): the whole file is sent. `unsatisfiable` is set for a range outside the file.
std::optional<ByteRange> parse_range(std::string_view header, std::uint64_t size, bool& unsatisfiable);

// What to answer for one asset request; the transport streams `length` bytes of `file` from
// `offset`.
struct AssetAnswer {
  int status = 200;
  std::string reason = "OK";
  std::filesystem::path file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::string content_type;
  std::map<std::string, std::string> headers;
};

// Answers a request; 403 outside the scope, 404 for a missing file, 416 for a bad range.
// A 206 answer sends at most `max_chunk` bytes; the client asks again for the rest.
AssetAnswer answer_asset(const std::filesystem::path& root, std::string_view url_path, std::string_view range_header,
                         std::uint64_t max_chunk = 8u << 20);

}  // namespace shell
