// The streamed model download over libcurl.
#include "models/models.h"

#include "core/error.h"
#include "core/log.h"

#include <curl/curl.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <mutex>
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

}  // namespace

std::string model_host() {
  const char* v = std::getenv("OSTREL_MODELS_BASE_URL");
  return v && *v ? std::string(v) : std::string(kDefaultModelHost);
}

fs::path ModelManager::download_model(const WhisperModel& model, const Progress& progress) const {
  if (!is_plain_model_name(model.file_name)) throw core::Error("Model " + model.file_name + " not found");
  const fs::path target = models_dir_ / model.file_name;
  std::error_code ec;
  if (fs::exists(target, ec)) {
    log()->info("Model {} already exists", model.file_name);
    return target;
  }
  log()->info("Downloading model from: {}", model.url);
  static std::once_flag curl_once;
  std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  // A name that does not end in ".bin", so a partial download never counts as installed.
  const fs::path part = models_dir_ / ("." + model.file_name + ".download");
  Transfer t;
  t.progress = &progress;
  t.file = std::fopen(part.c_str(), "wb");
  if (!t.file) throw core::Error(std::error_code(errno, std::generic_category()).message());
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
