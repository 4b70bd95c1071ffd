// The speech engine: finds the model file to use, loads whisper.cpp models into a process-wide
// cache of at most one model, and turns 16 kHz mono samples into text with one fixed set of
// decoding parameters.
#pragma once

#include "core/app.h"
#include "runtime/runtime.h"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

struct whisper_context;
struct whisper_state;

namespace transcription::whisper_engine {

namespace fs = std::filesystem;

// One loaded model. Shared by the cache and by every session that loaded it; the whisper.cpp
// context is freed with the last reference.
class SpeechContext {
 public:
  explicit SpeechContext(whisper_context* ctx) : ctx_(ctx) {}
  ~SpeechContext();
  SpeechContext(const SpeechContext&) = delete;
  SpeechContext& operator=(const SpeechContext&) = delete;
  whisper_context* get() const { return ctx_; }

 private:
  whisper_context* ctx_;
};
using SpeechContextPtr = std::shared_ptr<SpeechContext>;

// The decoder's working memory for one session. Keeps its context alive until it is freed.
class EngineState {
 public:
  // Throws core::Error("Failed to create Whisper state").
  static std::unique_ptr<EngineState> create(SpeechContextPtr ctx);
  ~EngineState();
  EngineState(const EngineState&) = delete;
  EngineState& operator=(const EngineState&) = delete;
  whisper_context* context() const { return ctx_->get(); }
  whisper_state* get() const { return st_; }

 private:
  EngineState(SpeechContextPtr ctx, whisper_state* st) : ctx_(std::move(ctx)), st_(st) {}
  SpeechContextPtr ctx_;
  whisper_state* st_;
};

// Routes whisper.cpp's and ggml's log through our logger; done once, before the first load.
void install_log_bridge();

// The first of ggml-base.en, ggml-small.en, ggml-tiny.en, ggml-medium.en (".bin") that exists in
// the models folder, else the first installed model that exists; none (with a warning) otherwise,
// and none without a log when the models folder cannot be made.
runtime::Awaitable<std::optional<fs::path>> get_best_available_model(core::AppHandle app);
std::optional<fs::path> find_best_available_model(const core::AppHandle& app);

// The cached context of `path`, or a new one that becomes the only cache entry. A file is loaded
// only after models::check_whisper_model accepted it. Throws core::Error("Failed to load Whisper
// model from " + path, followed by ": " and the check's text when the file was refused).
SpeechContextPtr load_model(const fs::path& path);
// Empties the cache; contexts still held by sessions stay alive until they let go.
void clear_model_cache();
std::size_t cached_model_count();

// One recognition: the segment texts, each followed by one space, trimmed at both ends. No samples
// give an empty text without touching the engine. Throws core::Error("Whisper inference failed")
// or core::Error("Failed to get segment text").
std::string transcribe_with_state(EngineState& state, std::span<const float> samples, const std::string& language);

}  // namespace transcription::whisper_engine
