// The speech-model catalogue and the manager of the "models" folder in the app data folder: which
// files count as installed, the stored choice of an active model and the cache folder layout of
// converted models.
#pragma once

#include "core/app.h"
#include "core/json.h"
#include "models/fetch.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace models {

namespace fs = std::filesystem;

// Where the catalogue's files are downloaded from. `OSTREL_MODELS_BASE_URL` replaces it (tests
// point it at a local server).
inline constexpr const char* kDefaultModelHost = "https://huggingface.co";
std::string model_host();
inline constexpr const char* kActiveModelFile = "active_model.txt";
// Downloads write to a hidden file of their own ending in this, renamed once complete.
inline constexpr const char* kTemporarySuffix = ".download";

struct WhisperModel {
  std::string name;
  std::string file_name;
  std::string url;
  std::uint64_t size_mb = 0;
  std::string description;

  // The seven downloadable models, in display order. `host` is the hosting service's base
  // address, without a trailing "/".
  static std::vector<WhisperModel> available_models(std::string_view host = kDefaultModelHost);
};

void to_json(core::json& j, const WhisperModel& m);


// Checks a ggml whisper model file completely against what whisper.cpp's loader expects: the
// header, the hyper-parameters, the mel filters and vocabulary, and every tensor's name, shape,
// type and size against the file's length. Throws core::Error("Speech model <name> is damaged:
// ...", "... is not supported: ..." or "... is unreadable: ..."); the name is the file's own unless
// given.
void check_whisper_model(const fs::path& file, std::string_view name = {});

// True for a name that stays inside the models folder: non-empty, no "/", not "." or "..".
bool is_plain_model_name(std::string_view name);

class ModelManager {
 public:
  // Resolves <app data>/models and creates it with its parents. The first call for a folder in
  // the process also removes the temporary files that downloads of an earlier run left behind.
  // Throws core::Error with the resolver's or the file system's message.
  static ModelManager create(const core::AppHandle& app);

  const fs::path& models_dir() const { return models_dir_; }
  const core::AppHandle& app() const { return app_; }

  // The trimmed content of "active_model.txt"; none when missing, unreadable or blank.
  std::optional<std::string> get_active_model() const;
  // Writes the name as the whole file, or removes the file when no name is given (a failed
  // removal is ignored). Throws core::Error on a write failure.
  void set_active_model(const std::optional<std::string>& name) const;
  // True when the folder holds an entry of that plain name (file or folder).
  bool is_model_installed(std::string_view file_name) const;
  // Entries that are valid UTF-8, longer than three bytes and end in ".bin", in directory order.
  // An entry the listing cannot read is logged and skipped.
  std::vector<std::string> list_installed_models() const;
  // The cache folder of a converted model: hub/models--<owner>--<name> for "owner/name", else hub.
  fs::path ct2_model_dir_for(std::string_view model_id) const;

  using Progress = DownloadProgress;
  // Downloads `model` into the folder and returns the file's path; an existing entry of that name
  // is returned at once. A download of a file that another call of this process is downloading
  // waits for that one and then answers as for an existing file (or downloads itself when that
  // one failed). The body goes to a temporary file of its own that never counts as a model and is
  // renamed only when the answer was 2xx, the announced length (if any) arrived whole and the file
  // starts with the ggml magic; on any failure the partial file is removed. Throws core::Error.
  fs::path download_model(const WhisperModel& model, const Progress& progress) const;

 private:
  ModelManager(core::AppHandle app, fs::path dir) : app_(std::move(app)), models_dir_(std::move(dir)) {}
  core::AppHandle app_;
  fs::path models_dir_;
};

}  // namespace models
