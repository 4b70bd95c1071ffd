// The language-model catalogue and the model folder <app data>/models/llm: which GGUF file a
// generation uses, and the download of a catalogue model.
#pragma once

#include "core/app.h"
#include "models/fetch.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace llm::models {

namespace fs = std::filesystem;

// Owners of the catalogue's repositories on the model-hosting service (its host is
// ::models::model_host()).
inline constexpr const char* kLlamaOwner = "bartowski";
inline constexpr const char* kTinyLlamaOwner = "TheBloke";
inline constexpr const char* kActiveModelFile = "active_llm.txt";
// Model files end in this; a download writes "<file name>.downloading" first.
inline constexpr const char* kModelSuffix = ".gguf";
// GGUF files begin with these four bytes.
inline constexpr const char* kGgufMagic = "GGUF";

struct LLMModel {
  std::string name;
  std::string file_name;
  std::string url;
  std::string parameters;
  std::string description;
  std::uint64_t size_mb = 0;
  std::uint32_t context_length = 0;

  // The five downloadable models in display order; `host` without a trailing "/".
  static std::vector<LLMModel> available_models(std::string_view host);
  static std::vector<LLMModel> available_models();  // from the configured host
};

class LLMModelManager {
 public:
  // Resolves <app data>/models/llm and creates it with its parents. Throws core::Error with the
  // resolver's or the file system's text.
  static LLMModelManager create(const core::AppHandle& app);

  const fs::path& models_dir() const { return dir_; }
  // The trimmed content of "active_llm.txt"; none when missing, unreadable or blank.
  std::optional<std::string> get_active_model() const;
  // True when the folder holds an entry of that name; a name that is not one plain path
  // component ("", ".", "..", anything with "/") is never installed.
  bool is_model_installed(std::string_view file_name) const;
  // Names ending in ".gguf", in listing order; never fails.
  std::vector<std::string> list_installed_models() const;
  // The file a generation uses: the active model, else the first of a fixed preference list, else
  // the first installed name; none when nothing is there.
  std::optional<fs::path> get_best_available_model() const;
  // Removes the file; succeeds when it is not there (or the name is not a plain component).
  // Throws core::Error with the system's text.
  void delete_model(std::string_view file_name) const;

  // Installs `model`: a file already longer than 90 % of its size is kept, a shorter one removed
  // and fetched again. One download of a file at a time in this process. Returns the final path.
  // Throws core::Error.
  fs::path download_model(const LLMModel& model, const ::models::DownloadProgress& progress) const;

 private:
  explicit LLMModelManager(fs::path dir) : dir_(std::move(dir)) {}
  fs::path dir_;
};

}  // namespace llm::models
