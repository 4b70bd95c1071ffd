// Speech-engine benchmark: the real-time factor of one recognition of a 4-second window with a
// model of ggml-base.en's shape (random weights: the compute equals the real model's), next to
// whisper.cpp's own whisper-bench on the same file and thread count, and the time from the last
// audio message of a window to its result on the socket.
//
//   build/bench/transcription_bench [runs]
#include "transcription/tiny_model.h"
#include "transcription/ws_client.h"

#include "models/models.h"
#include "support/test_app.h"
#include "transcription/server.h"
#include "transcription/whisper_engine.h"

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

namespace we = transcription::whisper_engine;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::vector<float> speech_like(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = 0.05f * std::sin(2 * 3.14159265f * 220.0f * i / 16000.0f) * (1 + std::sin(i / 800.0f));
  return v;
}

// Runs whisper-bench on the model with 4 threads; its total time in milliseconds, or -1.
double whisper_bench_ms(const fs::path& model, const fs::path& log) {
  std::string m = model.string(), out = log.string();
  const char* argv[] = {WHISPER_BENCH_PATH, "-m", m.c_str(), "-t", "4", nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  waitpid(pid, &status, 0);
  std::ifstream in(log);
  std::stringstream ss;
  ss << in.rdbuf();
  std::smatch mt;
  std::string text = ss.str();
  if (std::regex_search(text, mt, std::regex(R"(encode time =\s*([0-9.]+) ms)"))) return std::stod(mt[1]);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  testsupport::TempDir dir;
  testmodel::Options random_base;
  random_base.shape = testmodel::base_en_shape();
  random_base.random = true;
  random_base.word.clear();
  const fs::path model = dir.path() / "ggml-base-shape-random.bin";
  testmodel::write_model(model, random_base);

  auto ctx = we::load_model(model);
  auto st = we::EngineState::create(ctx);
  const auto window = speech_like(64000);
  we::transcribe_with_state(*st, window, "en");  // warm-up
  double total = 0;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    we::transcribe_with_state(*st, window, "en");
    total += ms_since(t0);
  }
  const double ours = total / runs;
  std::printf("transcribe_with_state, 4 s window, base.en shape, 4 threads: %.1f ms (real-time factor %.3f)\n", ours,
              ours / 4000.0);
  const double theirs = whisper_bench_ms(model, dir.path() / "whisper-bench.log");
  if (theirs > 0)
    std::printf("whisper-bench encoder on the same file, 4 threads: %.1f ms; ratio ours / whisper-bench %.2f\n", theirs,
                ours / theirs);
  else
    std::printf("whisper-bench did not report an encoder time (see %s)\n", (dir.path() / "whisper-bench.log").c_str());
  we::clear_model_cache();

  // End to end: the word model of the same shape, through the server and a WebSocket client.
  testsupport::TestApp t;
  auto mm = models::ModelManager::create(t.app);
  testmodel::Options word_base;
  word_base.shape = testmodel::base_en_shape();
  testmodel::write_model(mm.models_dir() / "ggml-base.en.bin", word_base);
  {
    // Random weights decode many tokens and fall back through the higher temperatures; the word
    // model decodes two tokens, as a short utterance does, with the same encoder cost.
    auto wctx = we::load_model(mm.models_dir() / "ggml-base.en.bin");
    auto wst = we::EngineState::create(wctx);
    double wt = 0;
    for (int i = 0; i < runs; ++i) {
      auto t0 = Clock::now();
      we::transcribe_with_state(*wst, window, "en");
      wt += ms_since(t0);
    }
    std::printf("transcribe_with_state, same shape, two decoded tokens: %.1f ms (real-time factor %.3f)\n", wt / runs,
                wt / runs / 4000.0);
  }
  {
    transcription::server::TranscriptionServer server;
    server.app_handle = t.app;
    server.port = 0;
    server.options.tick_period = std::chrono::milliseconds(100);
    t.rt->block_on(server.start());
    testws::Client c(server.bound_port());
    c.next(std::chrono::seconds(30));  // greeting, after the model loaded
    double e2e = 0;
    int got = 0;
    for (int i = 0; i < runs; ++i) {
      for (int k = 0; k < 7; ++k)
        c.send_text(testws::audio_message("mic", std::vector<float>(window.begin() + k * 8000, window.begin() + (k + 1) * 8000)));
      c.send_text(testws::audio_message("mic", std::vector<float>(window.begin() + 56000, window.end())));
      auto t0 = Clock::now();
      if (c.next(std::chrono::seconds(30))) {
        e2e += ms_since(t0);
        ++got;
      }
    }
    if (got) std::printf("last audio message to its result on the socket: %.1f ms (tick 100 ms)\n", e2e / got);
    server.shutdown_tx.reset();
    server.app_handle.reset();
  }
  for (int i = 0; i < 500 && t.app.use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  we::clear_model_cache();
  return 0;
}
