// Speech-engine benchmark. For models of ggml-tiny.en's and ggml-base.en's shape (the compute
// equals the real models'), the engine's time for one recognition of a 4-second window at 4
// threads next to its floor: a minimal direct whisper.cpp caller on the same build, the same model
// file, the same window and the same decoding, which decodes the same tokens (both counts are
// printed). Runs alternate between the two and the medians are compared. Then the time from the
// last audio message of a window to its result on the service's socket.
//
//   build/bench/transcription_bench [runs]
#include "median.h"
#include "transcription/tiny_model.h"
#include "transcription/ws_client.h"

#include "models/models.h"
#include "support/test_app.h"
#include "transcription/server.h"
#include "transcription/whisper_engine.h"

#include <whisper.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

namespace we = transcription::whisper_engine;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using bench::median;

namespace {

constexpr double kGoal = 1.05;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::vector<float> speech_like(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = 0.05f * std::sin(2 * 3.14159265f * 220.0f * i / 16000.0f) * (1 + std::sin(i / 800.0f));
  return v;
}

int decoded_tokens(whisper_state* st) {
  int n = 0;
  for (int i = 0; i < whisper_full_n_segments_from_state(st); ++i) n += whisper_full_n_tokens_from_state(st, i);
  return n;
}

// The least a program does to recognise a window with whisper.cpp: one context, one state, greedy
// decoding without timestamps in one segment, 4 threads.
class DirectCaller {
 public:
  explicit DirectCaller(const fs::path& model) {
    ctx_ = whisper_init_from_file_with_params_no_state(model.c_str(), whisper_context_default_params());
    st_ = ctx_ ? whisper_init_state(ctx_) : nullptr;
  }
  ~DirectCaller() {
    if (st_) whisper_free_state(st_);
    if (ctx_) whisper_free(ctx_);
  }
  bool ok() const { return st_ != nullptr; }
  int run(const std::vector<float>& window) {
    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    p.n_threads = 4;
    p.language = "en";
    p.no_timestamps = true;
    p.single_segment = true;
    p.print_progress = false;
    p.print_realtime = false;
    p.print_timestamps = false;
    if (whisper_full_with_state(ctx_, st_, p, window.data(), static_cast<int>(window.size())) != 0) return -1;
    return decoded_tokens(st_);
  }

 private:
  whisper_context* ctx_ = nullptr;
  whisper_state* st_ = nullptr;
};

void compare(const char* name, const testmodel::Shape& shape, const fs::path& dir, const std::vector<float>& window,
             int runs) {
  testmodel::Options o;
  o.shape = shape;
  const fs::path model = dir / (std::string("ggml-") + name + ".bin");
  testmodel::write_model(model, o);

  auto st = we::EngineState::create(we::load_model(model));
  DirectCaller direct(model);
  if (!direct.ok()) {
    std::printf("%s: whisper.cpp could not load the model\n", name);
    return;
  }
  we::transcribe_with_state(*st, window, "en");  // warm-up of both
  direct.run(window);
  std::vector<double> ours, floor;
  int tokens_ours = 0, tokens_floor = 0;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    we::transcribe_with_state(*st, window, "en");
    ours.push_back(ms_since(t0));
    tokens_ours = decoded_tokens(st->get());
    t0 = Clock::now();
    tokens_floor = direct.run(window);
    floor.push_back(ms_since(t0));
  }
  const double a = median(ours), b = median(floor);
  std::printf("%-10s 4 s window, 4 threads: engine %7.1f ms (%d tokens)  direct whisper.cpp %7.1f ms (%d tokens)  "
              "ratio %.3f (goal <= %.2f)\n",
              name, a, tokens_ours, b, tokens_floor, a / b, kGoal);
  st.reset();
  we::clear_model_cache();
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  testsupport::TempDir dir;
  const auto window = speech_like(64000);
  std::printf("Medians of %d alternated runs.\n", runs);
  compare("tiny-shape", testmodel::tiny_en_shape(), dir.path(), window, runs);
  compare("base-shape", testmodel::base_en_shape(), dir.path(), window, runs);

  // End to end: the word model of base.en's shape through the service and a WebSocket client.
  testsupport::TestApp t;
  auto mm = models::ModelManager::create(t.app);
  testmodel::Options word_base;
  word_base.shape = testmodel::base_en_shape();
  testmodel::write_model(mm.models_dir() / "ggml-base.en.bin", word_base);
  {
    transcription::server::TranscriptionServer server;
    server.app_handle = t.app;
    server.port = 0;
    server.options.tick_period = std::chrono::milliseconds(100);
    t.rt->block_on(server.start());
    testws::Client c(server.bound_port());
    c.next(std::chrono::seconds(30));  // greeting, after the model loaded
    std::vector<double> e2e;
    for (int i = 0; i < runs; ++i) {
      for (int k = 0; k < 7; ++k)
        c.send_text(testws::audio_message("mic", std::vector<float>(window.begin() + k * 8000, window.begin() + (k + 1) * 8000)));
      c.send_text(testws::audio_message("mic", std::vector<float>(window.begin() + 56000, window.end())));
      auto t0 = Clock::now();
      if (c.next(std::chrono::seconds(30))) e2e.push_back(ms_since(t0));
    }
    if (!e2e.empty()) std::printf("last audio message to its result on the socket: %.1f ms (tick 100 ms)\n", median(e2e));
    server.shutdown_tx.reset();
    server.app_handle.reset();
  }
  for (int i = 0; i < 500 && t.app.use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  we::clear_model_cache();
  return 0;
}
