#include "llm/models.h"

#include "core/error.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/utf8.h"
#include "models/models.h"

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

namespace llm::models {

namespace {

const auto& log() { return core::module_logger<"llm::models">(); }

// Tried in this order when no active model is set.
constexpr const char* kPreferred[] = {
    "Mistral-7B-Instruct-v0.3-Q4_K_M.gguf", "Llama-3.2-3B-Instruct-Q8_0.gguf",
    "Phi-3.5-mini-instruct-Q4_K_M.gguf",    "Llama-3.2-3B-Instruct-Q4_K_M.gguf",
    "Qwen2.5-3B-Instruct-Q4_K_M.gguf",      "qwen2.5-3b-instruct-q4_k_m.gguf",
    "Llama-3.2-1B-Instruct-Q8_0.gguf",      "tinyllama-1.1b-chat-v1.0.Q8_0.gguf",
    "tinyllama-1.1b-chat-v1.0.Q4_K_M.gguf",
};

bool present(const fs::path& p) { return core::paths::path_exists(p); }

}  // namespace

std::vector<LLMModel> LLMModel::available_models(std::string_view host) {
  auto url = [&](const char* owner, const char* repo, const char* file) {
    return std::string(host) + "/" + owner + "/" + repo + "/resolve/main/" + file;
  };
  auto entry = [&](const char* name, const char* file, const char* owner, const char* repo, const char* params,
                   const char* desc, std::uint64_t mb, std::uint32_t ctx) {
    return LLMModel{name, file, url(owner, repo, file), params, desc, mb, ctx};
  };
  return {
      entry("Llama 3.2 3B (Recommended)", "Llama-3.2-3B-Instruct-Q4_K_M.gguf", kLlamaOwner,
            "Llama-3.2-3B-Instruct-GGUF", "3B", "Best quality/speed balance (~2GB)", 2020, 131072),
      entry("Llama 3.2 1B", "Llama-3.2-1B-Instruct-Q8_0.gguf", kLlamaOwner, "Llama-3.2-1B-Instruct-GGUF", "1B",
            "Fast, good for quick summaries (~1.3GB)", 1320, 131072),
      entry("Llama 3.2 3B (High Quality)", "Llama-3.2-3B-Instruct-Q8_0.gguf", kLlamaOwner,
            "Llama-3.2-3B-Instruct-GGUF", "3B", "Best 3B quality (~3.7GB)", 3660, 131072),
      entry("Mistral 7B v0.3", "Mistral-7B-Instruct-v0.3-Q4_K_M.gguf", kLlamaOwner, "Mistral-7B-Instruct-v0.3-GGUF",
            "7B", "Top quality, needs 8GB+ RAM (~4.4GB)", 4370, 32768),
      entry("TinyLlama 1.1B", "tinyllama-1.1b-chat-v1.0.Q4_K_M.gguf", kTinyLlamaOwner,
            "TinyLlama-1.1B-Chat-v1.0-GGUF", "1.1B", "Smallest option, basic quality (~700MB)", 669, 2048),
  };
}

std::vector<LLMModel> LLMModel::available_models() { return available_models(::models::model_host()); }

LLMModelManager LLMModelManager::create(const core::AppHandle& app) {
  const fs::path dir = app->app_data_dir() / "models" / "llm";
  std::error_code ec;
  core::paths::create_private_dirs(dir, ec);
  if (ec) throw core::Error("Cannot create the folder " + dir.string() + ": " + ec.message());
  return LLMModelManager(dir);
}

std::optional<std::string> LLMModelManager::get_active_model() const {
  std::ifstream in(dir_ / kActiveModelFile, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string name(core::text::trim(ss.str()));
  if (name.empty()) return std::nullopt;
  return name;
}

bool LLMModelManager::is_model_installed(std::string_view file_name) const {
  return core::paths::is_plain_component(file_name) && present(dir_ / file_name);
}

std::vector<std::string> LLMModelManager::list_installed_models() const {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(dir_, ec), end;
  while (!ec && it != end) {
    const std::string name = it->path().filename().native();
    if (core::utf8::is_valid(name) && name.ends_with(kModelSuffix)) out.push_back(name);
    it.increment(ec);
  }
  return out;
}

std::optional<fs::path> LLMModelManager::get_best_available_model() const {
  if (auto active = get_active_model(); active && present(dir_ / *active)) return dir_ / *active;
  for (const char* name : kPreferred)
    if (present(dir_ / name)) return dir_ / name;
  for (const auto& name : list_installed_models())
    if (present(dir_ / name)) return dir_ / name;
  return std::nullopt;
}

void LLMModelManager::delete_model(std::string_view file_name) const {
  // A name with a separator names no file of the folder: there is nothing to delete. "", "." and
  // ".." name the folder itself or its parent, which a file removal refuses with the system's text.
  if (file_name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) return;
  const fs::path p = dir_ / file_name;
  if (!present(p)) return;
  if (::unlink(p.c_str()) != 0) throw core::Error(std::error_code(errno, std::generic_category()).message());
  log()->info("Deleted LLM model: {}", core::log_text(file_name));
}

fs::path LLMModelManager::download_model(const LLMModel& model, const ::models::DownloadProgress& progress) const {
  if (!core::paths::is_plain_component(model.file_name)) throw core::Error("Model " + model.file_name + " not found");
  const fs::path target = dir_ / model.file_name;
  const std::uint64_t expected = model.size_mb * 1048576ull;
  const std::uint64_t threshold = expected * 9 / 10;
  // True when a complete file is in place; an incomplete one is removed.
  auto complete = [&] {
    std::error_code ec;
    const auto size = fs::file_size(target, ec);
    if (ec) return false;
    if (size > threshold) {
      log()->info("LLM model {} already exists ({} bytes)", model.file_name, size);
      return true;
    }
    log()->warn("LLM model {} exists but is incomplete ({} bytes, expected ~{} bytes), re-downloading",
                model.file_name, size, expected);
    fs::remove(target, ec);
    return false;
  };
  if (complete()) return target;
  ::models::DownloadSlot slot(target);
  if (complete()) return target;
  log()->info("Downloading LLM model from: {}", model.url);
  // "<name>.gguf" downloads into "<name>.gguf.downloading", which never counts as a model.
  const fs::path partial = target.native() + ".downloading";
  ::models::FetchSpec spec{model.url, partial, target, kGgufMagic, "Downloaded file is not a GGUF model",
                           [](std::uint64_t got, std::uint64_t want) {
                             return "Download incomplete: got " + std::to_string(got) + " bytes, expected " +
                                    std::to_string(want) + " bytes";
                           }};
  const auto downloaded = ::models::fetch_to_file(spec, progress);
  log()->info("LLM model downloaded successfully to \"{}\" ({} bytes)", target.string(), downloaded);
  return target;
}

}  // namespace llm::models
