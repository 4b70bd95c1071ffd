// Writes small but complete ggml whisper model files for tests and benchmarks. With `word` set the
// model deterministically recognises that one word in any input of 2000 samples or more.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace testmodel {

struct Shape {
  std::int32_t n_vocab = 51864;
  std::int32_t n_audio_ctx = 1500;
  std::int32_t n_state = 64;
  std::int32_t n_head = 1;
  std::int32_t n_layer = 1;
  std::int32_t n_text_ctx = 448;
  std::int32_t n_mels = 80;
};

// The shapes of ggml-tiny.en and ggml-base.en.
Shape tiny_en_shape();
Shape base_en_shape();

struct Options {
  Shape shape;
  // The word the model answers with (as its token's text, e.g. " hello"); empty for random weights.
  std::string word = " hello";
  std::int32_t word_token = 1000;
  // Random weights (for benchmarks): the compute equals a real model's of the same shape.
  bool random = false;
};

// Writes the model; returns its size in bytes.
std::uintmax_t write_model(const std::filesystem::path& file, const Options& opts = {});
// The whole file of a model written with these options.
std::string model_bytes(const Options& opts = {});

// Where the header's file type (weight type + 1000 x quantisation version) sits.
inline constexpr std::size_t kFileTypeOffset = 44;
// Overwrites the 32-bit little-endian value at `offset` of `file`.
void patch_i32(const std::filesystem::path& file, std::size_t offset, std::int32_t value);

}  // namespace testmodel
