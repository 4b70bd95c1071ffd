/*
 * Decides what an asset request gets: which file, which bytes, which status and headers.
 * answer_asset first has resolve_in_scope map the encoded path to a real file under the root, then
 * has parse_range read the Range header against that file's size. Failures of the path check
 * arrive as core::Error and become 403 or 404; the file's contents are not read here.
 */
#include "shell/asset_scope.h"

#include "core/error.h"
#include "core/text.h"
#include "shell/assets.h"

#include <charconv>

namespace shell {

namespace fs = std::filesystem;

namespace {

// Component-wise prefix test on real paths, so "/rec-other" is not inside "/rec".
bool inside(const fs::path& root, const fs::path& p) {
  auto f = p.begin();
  // The root itself counts as inside; resolve_in_scope then turns it down because it is not a
  // regular file.
  for (auto r = root.begin(); r != root.end(); ++r, ++f)
    if (f == p.end() || *f != *r) return false;
  return true;
}

}  // namespace

fs::path resolve_in_scope(const fs::path& root, std::string_view url_path) {
  const std::string decoded = core::text::percent_decode(url_path);
  // A NUL byte would end the path early in the system calls, so they would see another path than
  // the one checked.
  if (decoded.find('\0') != std::string::npos) throw core::Error("Asset path is not allowed");
  fs::path p(decoded);
  if (!p.is_absolute()) throw core::Error("Asset path is not allowed: it must be absolute");
  std::error_code ec;
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) throw core::Error("Asset path is not allowed: the recordings folder does not exist");
  // Symbolic links and ".." are resolved before the comparison, so a link under the root that
  // points elsewhere is outside.
  fs::path real = fs::canonical(p, ec);
  // A missing file is "not found" only inside the scope (its existing parents resolved), so the
  // answer outside tells nothing about which files exist there.
  const bool missing = static_cast<bool>(ec);
  if (missing) real = fs::weakly_canonical(p, ec);
  if (ec || !inside(real_root, real)) throw core::Error("Asset path is not allowed: outside the recordings folder");
  // answer_asset compares this exact text to choose 404 over 403; change both together.
  if (missing || !fs::is_regular_file(real, ec)) throw core::Error("Asset not found");
  return real;
}

// Empty with `unsatisfiable` false means the header is ignored and the whole file is sent; with it
// true the answer is 416. For size 1000, "bytes=0-99" gives {0, 100}, "bytes=-200" gives {800,
// 200} and "bytes=1000-" is unsatisfiable.
std::optional<ByteRange> parse_range(std::string_view h, std::uint64_t size, bool& unsatisfiable) {
  unsatisfiable = false;
  constexpr std::string_view prefix = "bytes=";
  if (h.substr(0, prefix.size()) != prefix) return std::nullopt;
  h.remove_prefix(prefix.size());
  if (h.find(',') != std::string_view::npos) return std::nullopt;
  auto dash = h.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  // The whole text must be digits that fit 64 bits; empty, signed or overflowing input fails.
  auto num = [](std::string_view s, std::uint64_t& v) {
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    return !s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size();
  };
  std::uint64_t a = 0, b = 0;
  const auto first = h.substr(0, dash), last = h.substr(dash + 1);
  if (first.empty()) {  // the last n bytes
    if (!num(last, b)) return std::nullopt;
    if (b == 0 || size == 0) return unsatisfiable = true, std::nullopt;
    b = std::min(b, size);
    return ByteRange{size - b, b};
  }
  if (!num(first, a)) return std::nullopt;
  if (last.empty())
    b = size ? size - 1 : 0;
  else if (!num(last, b) || b < a)
    return std::nullopt;
  // Also catches an empty file, so size - 1 below cannot wrap.
  if (a >= size) return unsatisfiable = true, std::nullopt;
  b = std::min(b, size - 1);
  return ByteRange{a, b - a + 1};
}

AssetAnswer answer_asset(const fs::path& root, std::string_view url_path, std::string_view range_header,
                         std::uint64_t max_chunk) {
  AssetAnswer a;
  a.headers["Accept-Ranges"] = "bytes";
  // Only core::Error is handled here; other exceptions reach the caller.
  try {
    a.file = resolve_in_scope(root, url_path);
  } catch (const core::Error& e) {
    const bool missing = std::string_view(e.what()) == "Asset not found";
    a.status = missing ? 404 : 403;
    a.reason = missing ? "Not Found" : "Forbidden";
    a.file.clear();
    return a;
  }
  std::error_code ec;
  const std::uint64_t size = fs::file_size(a.file, ec);
  a.content_type = mime_for(a.file.string());
  bool unsatisfiable = false;
  auto range = parse_range(range_header, size, unsatisfiable);
  if (unsatisfiable) {
    a.status = 416;
    a.reason = "Range Not Satisfiable";
    a.headers["Content-Range"] = "bytes */" + std::to_string(size);
    a.file.clear();
    return a;
  }
  if (range) {
    a.status = 206;
    a.reason = "Partial Content";
    a.offset = range->start;
    // A long range is shortened and Content-Range names the real end: "bytes=0-" on 5000 bytes
    // with max_chunk 1000 gives "bytes 0-999/5000", and the client can ask for the rest.
    a.length = std::min(range->length, max_chunk);
    a.headers["Content-Range"] = "bytes " + std::to_string(range->start) + "-" +
                                 std::to_string(range->start + a.length - 1) + "/" + std::to_string(size);
  } else {
    // Status and reason keep their defaults, and max_chunk does not apply to a whole file.
    a.length = size;
  }
  a.headers["Content-Length"] = std::to_string(a.length);
  return a;
}

}  // namespace shell
