// The WAV to M4A conversion and the rules on what may be uploaded and under which name.
#include "cloud/upload.h"
#include "cloud/log.h"

#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/utf8.h"
#include "os/process.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace cloud {

namespace fs = std::filesystem;

namespace {

// The private file of one conversion ends in this (hidden, beside the M4A).
constexpr const char* kPartSuffix = ".converting";

// ffmpeg gets a long time: a hang must not hold the upload forever, a long recording must fit.
constexpr std::chrono::hours kConvertLimit{3};

std::string quoted(const fs::path& p) { return core::json(core::paths::path_text(p)).dump(); }

bool alphanumeric(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto t = u_charType(c);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

}  // namespace

fs::path accepted_wav(const fs::path& recordings_dir, const std::string& file_path) {
  const std::string refused = "Only a WAV file inside the recordings folder can be uploaded";
  fs::path p(file_path);
  const std::string ext = core::text::ascii_lower(p.extension().string());
  if (file_path.find('\0') != std::string::npos || !p.is_absolute() || ext != ".wav") throw core::Error(refused);
  std::error_code ec;
  const fs::path root = fs::canonical(recordings_dir, ec);
  if (ec) throw core::Error(refused);
  // A missing file resolves through its existing folders, so the converter reports it.
  const fs::path real = fs::weakly_canonical(p, ec);
  if (ec) throw core::Error(refused);
  const fs::path rel = real.lexically_relative(root);
  if (rel.empty() || *rel.begin() == ".." || rel == ".") throw core::Error(refused);
  if (core::text::ascii_lower(real.extension().string()) != ".wav") throw core::Error(refused);
  return real;
}

fs::path convert_to_m4a(const fs::path& wav) {
  log()->info("[Convert] Converting WAV to M4A (AAC) using ffmpeg: {}", core::log_text(core::paths::path_text(wav)));
  fs::path m4a = wav;
  m4a.replace_extension("m4a");
  // ffmpeg writes a private file of this conversion beside the M4A, which replaces the M4A only
  // once it is complete: a reader of the M4A never sees a file being written, and a failed
  // conversion leaves the earlier one in place.
  std::string part = (m4a.parent_path() / ("." + m4a.filename().string() + ".XXXXXX")).string() + kPartSuffix;
  const int fd = mkstemps(part.data(), static_cast<int>(std::strlen(kPartSuffix)));
  if (fd < 0) throw core::Error("Failed to run afconvert: " + std::error_code(errno, std::generic_category()).message());
  ::close(fd);
  struct Remove {
    fs::path p;
    ~Remove() {
      std::error_code ec;
      if (!p.empty()) fs::remove(p, ec);
    }
  } cleanup{part};
  // "file:" keeps a name that begins with "-" or holds a protocol prefix a plain file name.
  const std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error",
                                         "-i", "file:" + wav.string(), "-vn", "-c:a", "aac", "-b:a", "192k",
                                         "-f", "ipod", "-y", "file:" + part};
  os::RunResult r;
  try {
    r = os::run(argv, kConvertLimit);
  } catch (const core::Error& e) {
    throw core::Error("Failed to run afconvert: " + e.text());
  }
  if (r.timed_out) throw core::Error("Failed to run afconvert: it did not finish in time");
  if (r.exit_status != 0) throw core::Error("afconvert failed: " + core::utf8::to_lossy(r.error));
  std::error_code ec;
  fs::rename(part, m4a, ec);
  if (ec) throw core::Error("Failed to remove existing m4a: " + ec.message());
  cleanup.p.clear();
  log()->info("[Convert] Converted to M4A: {}", core::log_text(quoted(m4a)));
  return m4a;
}

std::string upload_file_name(const std::optional<std::string>& title, const fs::path& m4a) {
  if (!title) {
    const std::string name = m4a.filename().string();
    if (!core::utf8::is_valid(name)) throw core::Error("Invalid filename");
    return name;
  }
  const std::string& t = *title;
  std::string out;
  const auto n = std::int32_t(t.size());
  for (std::int32_t i = 0; i < n;) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(t.data(), i, n, c);
    if (c >= 0 && (c == ' ' || c == '-' || c == '_' || alphanumeric(c)))
      out.append(t, std::size_t(start), std::size_t(i - start));
    else
      out += '_';
  }
  return out + ".m4a";
}

}  // namespace cloud
