// The streamed model download over libcurl.
#include "models/models.h"

#include "core/error.h"
#include "core/log.h"

#include <curl/curl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <mutex>
#include <set>
#include <system_error>

namespace models {

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static auto l = core::logger("models");
  return l;
}

// The ggml file magic as the file stores it (0x67676d6c, little-endian).
constexpr unsigned char kGgmlMagic[4] = {0x6c, 0x6d, 0x67, 0x67};

struct Transfer {
  std::FILE* file = nullptr;
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  long status = 0;
  unsigned char head[4] = {0, 0, 0, 0};
  const ModelManager::Progress* progress = nullptr;
  std::string error;  // set when our own callback stopped the transfer
  CURL* curl = nullptr;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t->status == 0) curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->status);
  if (t->status < 200 || t->status > 299) {
    t->error = "Download failed: HTTP status " + std::to_string(t->status);
    return 0;
  }
  if (t->downloaded == 0) {
    curl_off_t cl = -1;
    curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl);
    t->total = cl > 0 ? static_cast<std::uint64_t>(cl) : 0;
  }
  for (size_t i = 0; i < len && t->downloaded + i < 4; ++i) t->head[t->downloaded + i] = static_cast<unsigned char>(data[i]);
  if (std::fwrite(data, 1, len, t->file) != len) {
    t->error = std::error_code(errno, std::generic_category()).message();
    return 0;
  }
  t->downloaded += len;
  try {
    if (*t->progress) (*t->progress)(t->downloaded, t->total);
  } catch (const std::exception& e) {
    t->error = e.what();
    return 0;
  }
  return len;
}

// Downloads running in this process, by target file. A second download of the same file waits for
// the first instead of writing beside it.
class DownloadSlot {
 public:
  explicit DownloadSlot(fs::path target) : target_(std::move(target)) {
    std::unique_lock l(m());
    cv().wait(l, [&] { return !running().contains(target_); });
    running().insert(target_);
  }
  ~DownloadSlot() {
    {
      std::lock_guard l(m());
      running().erase(target_);
    }
    cv().notify_all();
  }
  DownloadSlot(const DownloadSlot&) = delete;
  DownloadSlot& operator=(const DownloadSlot&) = delete;

 private:
  static std::mutex& m() {
    static std::mutex mu;
    return mu;
  }
  static std::condition_variable& cv() {
    static std::condition_variable c;
    return c;
  }
  static std::set<fs::path>& running() {
    static std::set<fs::path> r;
    return r;
  }
  fs::path target_;
};

// Creates a temporary file of its own for one download of `file_name`: hidden and ending in
// ".download", so it never counts as a model and a leftover is recognised as one.
std::FILE* open_temporary(const fs::path& dir, const std::string& file_name, fs::path& path) {
  std::string name = (dir / ("." + file_name + ".XXXXXX")).string() + kTemporarySuffix;
  const int fd = mkstemps(name.data(), static_cast<int>(std::strlen(kTemporarySuffix)));
  if (fd < 0) throw core::Error(std::error_code(errno, std::generic_category()).message());
  path = name;
  std::FILE* f = fdopen(fd, "wb");
  if (!f) {
    const int err = errno;
    ::close(fd);
    std::error_code rm;
    fs::remove(path, rm);
    throw core::Error(std::error_code(err, std::generic_category()).message());
  }
  return f;
}

}  // namespace

std::string model_host() {
  const char* v = std::getenv("OSTREL_MODELS_BASE_URL");
  return v && *v ? std::string(v) : std::string(kDefaultModelHost);
}

fs::path ModelManager::download_model(const WhisperModel& model, const Progress& progress) const {
  if (!is_plain_model_name(model.file_name)) throw core::Error("Model " + model.file_name + " not found");
  const fs::path target = models_dir_ / model.file_name;
  std::error_code ec;
  auto present = [&] {
    if (!fs::exists(target, ec)) return false;
    log()->info("Model {} already exists", model.file_name);
    return true;
  };
  if (present()) return target;
  // One download per file at a time; a call that waited finds the file the first one installed.
  DownloadSlot slot(target);
  if (present()) return target;
  log()->info("Downloading model from: {}", model.url);
  static std::once_flag curl_once;
  std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  fs::path part;
  Transfer t;
  t.progress = &progress;
  t.file = open_temporary(models_dir_, model.file_name, part);
  auto fail = [&](const std::string& msg) -> core::Error {
    if (t.file) std::fclose(t.file);
    t.file = nullptr;
    std::error_code rm;
    fs::remove(part, rm);
    return core::Error(msg);
  };

  CURL* curl = curl_easy_init();
  if (!curl) throw fail("Failed to start the download");
  t.curl = curl;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, model.url.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  const CURLcode rc = curl_easy_perform(curl);
  if (t.status == 0) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &t.status);
  curl_easy_cleanup(curl);

  if (!t.error.empty()) throw fail(t.error);
  if (rc != CURLE_OK) throw fail(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  if (t.status < 200 || t.status > 299) throw fail("Download failed: HTTP status " + std::to_string(t.status));
  if (t.total != 0 && t.downloaded != t.total)
    throw fail("Download incomplete: received " + std::to_string(t.downloaded) + " of " + std::to_string(t.total) +
               " bytes");
  if (std::fclose(t.file) != 0) {
    t.file = nullptr;
    throw fail(std::error_code(errno, std::generic_category()).message());
  }
  t.file = nullptr;
  if (t.downloaded < 4 || std::memcmp(t.head, kGgmlMagic, 4) != 0)
    throw fail("Downloaded file is not a ggml model");
  fs::rename(part, target, ec);
  if (ec) throw fail(ec.message());
  log()->info("Model downloaded successfully to \"{}\"", target.string());
  return target;
}

}  // namespace models
