// The speech-model download over the shared model fetch.
#include "models/fetch.h"
#include "models/log.h"
#include "models/models.h"

#include "core/error.h"
#include "core/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace models {

namespace {

// The ggml file magic as the file stores it (0x67676d6c, little-endian).
constexpr char kGgmlMagic[] = "lmgg";

// Creates a temporary file of its own for one download of `file_name`: hidden and ending in
// ".download", so it never counts as a model and a leftover is recognised as one.
fs::path make_temporary(const fs::path& dir, const std::string& file_name) {
  std::string name = (dir / ("." + file_name + ".XXXXXX")).string() + kTemporarySuffix;
  const int fd = mkstemps(name.data(), static_cast<int>(std::strlen(kTemporarySuffix)));
  if (fd < 0)
    throw core::Error("Cannot create a file in " + dir.string() + ": " +
                      std::error_code(errno, std::generic_category()).message());
  ::close(fd);
  return name;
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
  FetchSpec spec{model.url, make_temporary(models_dir_, model.file_name), target, kGgmlMagic,
                 "Downloaded file is not a ggml model", [](std::uint64_t got, std::uint64_t expected) {
                   return "Download incomplete: received " + std::to_string(got) + " of " + std::to_string(expected) +
                          " bytes";
                 },
                 // A file whisper.cpp cannot load never becomes an installed model.
                 [name = model.file_name](const fs::path& partial) { check_whisper_model(partial, name); }};
  fetch_to_file(spec, progress);
  log()->info("Model downloaded successfully to \"{}\"", target.string());
  return target;
}

}  // namespace models
