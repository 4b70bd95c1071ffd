/*
 * Finds a speech model on disk, loads it through whisper.cpp and turns samples into text. A loaded
 * context is shared by reference count between the cache and the decoder states made from it, so
 * eviction drops the cache's reference without disturbing a running session. The cache is the
 * state shared between threads, guarded by its mutex; decoding works on a state the caller
 * supplies. Control runs from choosing a path, through load_model and EngineState::create, to
 * transcribe_with_state.
 */
#include "transcription/whisper_engine.h"

#include "core/error.h"
#include "core/heap.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/utf8.h"
#include "models/models.h"

#include <whisper.h>

#include <mutex>
#include <string_view>
#include <system_error>
#include <unordered_map>

namespace transcription::whisper_engine {

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static auto l = core::logger("transcription::whisper_engine");
  return l;
}

const std::shared_ptr<spdlog::logger>& engine_log() {
  static auto l = core::logger("transcription::whisper_engine::ggml");
  return l;
}

// whisper.cpp logs a line in pieces (a continuation carries the level of the piece before it);
// pieces are gathered per thread and logged once the line ends.
void log_bridge(ggml_log_level level, const char* text, void*) {
  // Per-thread storage keeps lines from two threads from mixing. For example, a warning piece "a"
  // followed by a continuation "b\n" is logged once as "ab" at warning level, because the
  // continuation leaves line_level alone.
  thread_local std::string line;
  thread_local ggml_log_level line_level = GGML_LOG_LEVEL_INFO;
  if (level != GGML_LOG_LEVEL_CONT) line_level = level;
  line += text ? text : "";
  if (line.empty() || line.back() != '\n') return;
  line.pop_back();
  auto lvl = spdlog::level::debug;
  if (line_level == GGML_LOG_LEVEL_WARN) lvl = spdlog::level::warn;
  if (line_level == GGML_LOG_LEVEL_ERROR) lvl = spdlog::level::err;
  if (!line.empty()) engine_log()->log(lvl, "{}", line);
  line.clear();
}

// Maps path text to a loaded context. The mutex guards the map, not the contexts, which callers go
// on using after the lock is released.
struct Cache {
  std::mutex m;
  std::unordered_map<std::string, SpeechContextPtr> entries;
};

Cache& cache() {
  static Cache c;
  return c;
}

// The cache key: the path as text, invalid UTF-8 replaced by U+FFFD.
std::string cache_key(const fs::path& p) { return core::paths::path_text(p); }

}  // namespace

SpeechContext::~SpeechContext() {
  if (!ctx_) return;
  // A model is tens of megabytes in many blocks: without giving them back the program stays that
  // much larger after every recording although it no longer uses them.
  core::heap::free_and_give_back([this] { whisper_free(ctx_); });
}

std::unique_ptr<EngineState> EngineState::create(SpeechContextPtr ctx) {
  // The context was loaded without a state of its own, so each session allocates one here and
  // several can share the same weights.
  whisper_state* st = whisper_init_state(ctx->get());
  if (!st) throw core::Error("Failed to create Whisper state");
  // The constructor is private, which rules out std::make_unique.
  return std::unique_ptr<EngineState>(new EngineState(std::move(ctx), st));
}

// The state is freed in the body, before the member ctx_ lets go of its reference, so the context
// still exists while whisper.cpp tears the state down.
EngineState::~EngineState() {
  if (!st_) return;
  // A session's decoder buffers likewise.
  core::heap::free_and_give_back([this] { whisper_free_state(st_); });
}

void install_log_bridge() {
  static std::once_flag once;
  std::call_once(once, [] { whisper_log_set(&log_bridge, nullptr); });
}

std::optional<fs::path> find_best_available_model(const core::AppHandle& app) {
  std::optional<models::ModelManager> mm;
  try {
    mm.emplace(models::ModelManager::create(app));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  auto found = [&](const std::string& name) -> std::optional<fs::path> {
    auto p = mm->models_dir() / name;
    if (!core::paths::path_exists(p)) return std::nullopt;
    log()->info("Found Whisper model: {} at {}", name, p.string());
    return p;
  };
  // A fixed preference, not an order of size: with both base and medium present, base is chosen.
  for (const char* name : {"ggml-base.en.bin", "ggml-small.en.bin", "ggml-tiny.en.bin", "ggml-medium.en.bin"})
    if (auto p = found(name)) return p;
  for (const auto& name : mm->list_installed_models())
    if (auto p = found(name)) return p;
  log()->warn("No Whisper models found in {}. Please download a model from Settings.", mm->models_dir().string());
  return std::nullopt;
}

runtime::Awaitable<std::optional<fs::path>> get_best_available_model(core::AppHandle app) {
  // Nothing is awaited, so the file checks run on the thread that resumes the coroutine. Taking
  // app by value keeps it alive in the frame.
  co_return find_best_available_model(app);
}

// The lock is held for the lookup and again for the insertion, but not during the slow load
// between them. Two callers that miss on the same path at once therefore each load a context; the
// later insertion takes the cache entry, and both callers keep a valid pointer.
SpeechContextPtr load_model(const fs::path& path) {
  install_log_bridge();
  const std::string key = cache_key(path);
  {
    std::lock_guard l(cache().m);
    auto it = cache().entries.find(key);
    if (it != cache().entries.end()) {
      log()->debug("Using cached Whisper model: {}", key);
      return it->second;
    }
  }
  log()->info("Loading Whisper model from: {}", key);
  // whisper.cpp ends the process on some files it cannot read (an unknown weight type, an old
  // quantisation): only a file that passed the full check reaches it.
  try {
    models::check_whisper_model(path);
  } catch (const core::Error& e) {
    throw core::Error("Failed to load Whisper model from " + key + ": " + e.text());
  }
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = true;
  // Loads the weights alone; the working memory comes later from EngineState::create.
  whisper_context* raw = whisper_init_from_file_with_params_no_state(path.c_str(), params);
  if (!raw) throw core::Error("Failed to load Whisper model from " + key);
  auto ctx = std::make_shared<SpeechContext>(raw);
  std::size_t count;
  {
    std::lock_guard l(cache().m);
    auto& entries = cache().entries;
    // Eviction waits until the new context exists, so a failed load leaves the earlier entry in
    // place. The cost is that both models can be in memory for a while.
    for (auto it = entries.begin(); it != entries.end();) {
      if (it->first != key) {
        log()->info("Evicting cached Whisper model to free memory: {}", it->first);
        it = entries.erase(it);
      } else {
        ++it;
      }
    }
    entries[key] = ctx;
    count = entries.size();
  }
  log()->info("Successfully loaded Whisper model (cache size: {})", count);
  return ctx;
}

void clear_model_cache() {
  // Declared outside the locked block so that the contexts are released after the mutex, and
  // freeing a large model does not hold up other users of the cache.
  std::unordered_map<std::string, SpeechContextPtr> dropped;
  {
    std::lock_guard l(cache().m);
    dropped.swap(cache().entries);
  }
  if (!dropped.empty()) log()->info("Cleared {} cached Whisper model(s) to free memory", dropped.size());
}

std::size_t cached_model_count() {
  std::lock_guard l(cache().m);
  return cache().entries.size();
}

std::string transcribe_with_state(EngineState& state, std::span<const float> samples, const std::string& language) {
  if (samples.empty()) return {};
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  p.strategy = WHISPER_SAMPLING_GREEDY;
  p.greedy.best_of = 1;
  p.n_threads = 4;
  // This stores a pointer into the caller's string, which must stay unchanged until the inference
  // call returns.
  p.language = language.c_str();
  p.detect_language = false;
  p.translate = false;
  p.no_timestamps = true;
  p.single_segment = true;
  p.token_timestamps = false;
  p.split_on_word = true;
  p.suppress_blank = true;
  p.suppress_nst = true;
  // Decoding starts at temperature 0; when whisper.cpp rejects a result it tries again at 0.2, 0.4
  // and so on, up to 1.0.
  p.temperature = 0.0f;
  p.temperature_inc = 0.2f;
  p.print_special = false;
  p.print_progress = false;
  p.print_realtime = false;
  p.print_timestamps = false;
  if (whisper_full_with_state(state.context(), state.get(), p, samples.data(), static_cast<int>(samples.size())) != 0)
    throw core::Error("Whisper inference failed");
  std::string text;
  const int n = whisper_full_n_segments_from_state(state.get());
  for (int i = 0; i < n; ++i) {
    // The text belongs to the state, so it is copied into the result before the state is used
    // again.
    const char* seg = whisper_full_get_segment_text_from_state(state.get(), i);
    if (!seg) throw core::Error("Failed to get segment text");
    std::string_view sv(seg);
    // A segment that is not valid UTF-8 cannot be read as text.
    if (!core::utf8::is_valid(sv)) throw core::Error("Failed to get segment text");
    // The segments "one" and "two" give "one two ", which the final trim turns into "one two".
    // With no segments the result is empty.
    text += sv;
    text += ' ';
  }
  return std::string(core::text::trim(text));
}

}  // namespace transcription::whisper_engine
