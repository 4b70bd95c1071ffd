/*
 * Finds a recording's folder and reads, writes and checks the files and text that go with it.
 * Resolver and filesystem failures leave the reading and writing functions as core::Error, while
 * the yes-or-no checks answer false on a filesystem error. One decoder decides what counts as
 * UTF-8 for the check, the repair and the strict text read alike.
 */
#include "db/files.h"

#include "core/error.h"
#include "core/paths.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace db::files {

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
  return core::paths::recording_dir(app_data(app, prefix), id);
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t utf8_len(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  std::uint32_t cp;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; this also keeps the loop below within
  // bounds.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Smallest code point each length may carry, indexed by n, so overlong forms are refused: C0 AF
  // decodes to 0x2F, below the 0x80 that two bytes need. Surrogates and values past 0x10FFFF fail
  // too.
  static const std::uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < min[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_len(s, i);
    if (!n) return false;
    i += n;
  }
  return true;
}

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_len(s, i);
    if (n) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      // Each refused byte becomes one U+FFFD and decoding resumes at the next byte, so E2 82 at
      // the end of the text gives two of them.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::string path_text(const fs::path& p) { return to_valid_utf8(p.native()); }

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw core::Error(std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw core::Error(std::strerror(errno));
  return std::move(ss).str();
}

std::string read_text_or_empty(const fs::path& p, const std::string& prefix) {
  // A missing file reads as empty text; only one that exists can fail below.
  if (!path_exists(p)) return {};
  std::string text;
  try {
    text = read_bytes(p);
  } catch (const core::Error& e) {
    throw e.with_context(prefix);
  }
  if (!is_valid_utf8(text)) throw core::Error(prefix + "stream did not contain valid UTF-8");
  return text;
}

void save_user_file(const fs::path& folder, const char* name, std::string_view content,
                    const std::string& write_prefix) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw core::Error("Failed to create recording directory: " + ec.message());
  try {
    core::paths::write_file_atomic(folder / name, content);
  } catch (const core::Error& e) {
    throw e.with_context(write_prefix);
  }
}

// Both paths must exist, since canonical resolves symbolic links and ".." on disk before the
// comparison.
bool lies_inside(const fs::path& candidate, const fs::path& folder) {
  std::error_code ec;
  auto c = fs::canonical(candidate, ec);
  if (ec) return false;
  auto f = fs::canonical(folder, ec);
  if (ec) return false;
  // Compared by whole components, so /a/bc does not count as inside /a/b.
  auto ci = c.begin();
  for (auto fi = f.begin(); fi != f.end(); ++fi, ++ci)
    if (ci == c.end() || *ci != *fi) return false;
  // The folder itself is not inside itself: at least one component must be left over.
  return ci != c.end();
}

}  // namespace db::files
