// Recognition's CPU while recording: the process's CPU seconds per second of recognised audio, and
// the median time of one recognition, for the OpenMP waits of the speech engine's threads side by
// side. Each variant runs in a child process of its own (the OpenMP runtime reads its settings
// when it loads), with the environment given; the variants alternate over the rounds and the
// medians are compared with today's (no setting). Every child recognises a microphone and a
// speaker window of 4 s, then waits for the next tick as the live service does (TICK_MS, shorter
// than the service's 3 s: the spinning after a recognition lasts well under it), and so on.
//
//   build/bench/speech_cpu_bench [rounds] [-- other-bench ...]
// With "--" and the path of this benchmark built with -DOSTREL_GGML_OPENMP=OFF (ggml's own
// thread pool), that build runs as a further variant. Models: the tests' tiny model and a model of
// base.en's shape (the compute equals the real model's), both written here.
// Notes from the runs (December 2026, 15 cores shared with other builds, load 5-32; 6 rounds):
// - tiny model: today 30.3 ms CPU per recognised s, 28.4 ms a recognition; OMP_WAIT_POLICY=passive
//   19.2 ms (0.63x) but 31.2 ms (1.10x); GOMP_SPINCOUNT=10000 21.8 ms (0.72x), 26.6 ms (0.94x);
//   ggml's own thread pool 41.0 ms (1.35x), 49.5 ms (1.74x: it starts its threads for every graph).
// - base.en shape: today 437 ms, 466 ms; passive 407 ms (0.93x), 491 ms (1.05x); spin 10,000
//   435 ms (1.00x), 462 ms (0.99x); ggml's pool 447 ms (1.02x), 456 ms (0.98x).
// The program keeps the spin of 10,000 rounds (transcription/compute_threads.h): the cheaper of
// those whose recognition stays within 1.05x.
#include "transcription/tiny_model.h"

#include <whisper.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kTimeGoal = 1.05;
constexpr int kTicks = 12;
constexpr int kTickMs = 800;
constexpr int kWindow = 64000;

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::vector<float> speech_like(std::size_t n, float pitch) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = 0.05f * std::sin(2 * 3.14159265f * pitch * static_cast<float>(i) / 16000.0f) *
           (1 + std::sin(static_cast<float>(i) / 800.0f));
  return v;
}

// The engine's decoding: greedy, one segment, no timestamps, 4 threads.
bool recognise(whisper_context* ctx, whisper_state* st, const std::vector<float>& w) {
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  p.n_threads = 4;
  p.language = "en";
  p.no_timestamps = true;
  p.single_segment = true;
  p.split_on_word = true;
  p.suppress_nst = true;
  p.print_progress = false;
  p.print_realtime = false;
  p.print_timestamps = false;
  return whisper_full_with_state(ctx, st, p, w.data(), static_cast<int>(w.size())) == 0;
}

// The child: "cpu <ms> <recognised s>" on standard output.
int child(const char* model) {
  whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
  whisper_context* ctx = whisper_init_from_file_with_params_no_state(model, whisper_context_default_params());
  whisper_state* st = ctx ? whisper_init_state(ctx) : nullptr;
  if (!st) return 1;
  const auto mic = speech_like(kWindow, 220), speaker = speech_like(kWindow, 330);
  recognise(ctx, st, mic);  // warm-up
  std::vector<double> times;
  const double cpu0 = cpu_seconds();
  auto tick = Clock::now();
  for (int i = 0; i < kTicks; ++i) {
    for (const auto* w : {&mic, &speaker}) {
      const auto t0 = Clock::now();
      if (!recognise(ctx, st, *w)) return 1;
      times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    tick += std::chrono::milliseconds(kTickMs);
    std::this_thread::sleep_until(tick);
  }
  const double cpu = cpu_seconds() - cpu0;
  std::sort(times.begin(), times.end());
  std::printf("%f %f %f\n", cpu, times[times.size() / 2], 2.0 * kTicks * kWindow / 16000.0);
  whisper_free_state(st);
  whisper_free(ctx);
  return 0;
}

struct Variant {
  std::string name;
  std::string program;
  std::vector<std::pair<std::string, std::string>> env;
};

struct Sample {
  double cpu_per_s;
  double ms;
};

bool run_child(const Variant& v, const fs::path& model, Sample& out) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return false;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipefd[1], 1);
    close(pipefd[0]);
    close(pipefd[1]);
    for (const char* k : {"OMP_WAIT_POLICY", "GOMP_SPINCOUNT"}) unsetenv(k);
    for (const auto& [k, val] : v.env) setenv(k.c_str(), val.c_str(), 1);
    execl(v.program.c_str(), v.program.c_str(), "--child", model.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipefd[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  double cpu = 0, ms = 0, audio = 0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      std::sscanf(text.c_str(), "%lf %lf %lf", &cpu, &ms, &audio) != 3)
    return false;
  out = {cpu / audio, ms};
  return true;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--child") == 0) return child(argv[2]);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int rounds = 5;
  std::vector<Variant> variants;
  const std::string self = fs::canonical("/proc/self/exe").string();
  variants.push_back({"today (spin, libgomp's default)", self, {}});
  variants.push_back({"OMP_WAIT_POLICY=passive", self, {{"OMP_WAIT_POLICY", "passive"}}});
  variants.push_back({"GOMP_SPINCOUNT=10000", self, {{"GOMP_SPINCOUNT", "10000"}}});
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) {
      for (++i; i < argc; ++i) variants.push_back({"ggml's own thread pool", argv[i], {}});
    } else {
      rounds = std::max(1, std::atoi(argv[i]));
    }
  }
  const fs::path dir = fs::temp_directory_path() / ("ostrel-speech-cpu-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::printf(
      "%d rounds of %d ticks (a mic and a speaker window of 4 s each, a tick every %d ms), 4 threads; "
      "medians over the rounds\n",
      rounds, kTicks, kTickMs);
  const std::pair<const char*, testmodel::Shape> models[] = {{"tiny model (the tests')", testmodel::Shape{}},
                                                             {"base.en shape", testmodel::base_en_shape()}};
  for (const auto& [label, shape] : models) {
    testmodel::Options o;
    o.shape = shape;
    const fs::path model = dir / "model.bin";
    testmodel::write_model(model, o);
    std::map<std::size_t, std::vector<double>> cpu, ms;
    for (int r = 0; r < rounds; ++r)
      for (std::size_t i = 0; i < variants.size(); ++i) {
        Sample s{};
        if (run_child(variants[i], model, s)) {
          cpu[i].push_back(s.cpu_per_s);
          ms[i].push_back(s.ms);
        }
      }
    std::printf("%s:\n", label);
    if (cpu[0].empty()) {
      std::printf("  today's variant failed\n");
      continue;
    }
    const double cpu0 = median(cpu[0]), ms0 = median(ms[0]);
    for (std::size_t i = 0; i < variants.size(); ++i) {
      if (cpu[i].empty()) {
        std::printf("  %-44s failed\n", variants[i].name.c_str());
        continue;
      }
      const double c = median(cpu[i]), m = median(ms[i]);
      std::printf("  %-44s CPU %6.1f ms per recognised s (%.2fx)   recognition %7.1f ms (%.2fx, goal <= %.2fx) %s\n",
                  variants[i].name.c_str(), 1000 * c, c / cpu0, m, m / ms0, kTimeGoal,
                  m / ms0 <= kTimeGoal ? "met" : "NOT met");
    }
  }
  fs::remove_all(dir);
  return 0;
}
