// The generation runner's cost over llama-run itself: the same summary prompt on the same model,
// once through llm::inference::generate_with_callback (time to its first "llm-token" event and to
// its return) and once with llama-run started directly by posix_spawn (time to its first output
// line and to its exit), taking turns. Prints the medians and their ratios beside the goal
// of at most 1.05x, and exits 1 when a ratio misses it.
// Run by hand: ./build/bench/llm_runner_bench [model.gguf] [rounds]
// Without a model it uses the tests' tiny model (written by tests/llm/tiny_llama_gguf.py).
#include "median.h"
#include "core/app.h"
#include "llm/inference.h"
#include "llm/prompts.h"
#include "os/process.h"
#include "runtime/runtime.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr double kGoal = 1.05;

double ms_since(Clock::time_point t0, Clock::time_point t) { return std::chrono::duration<double, std::milli>(t - t0).count(); }

// Notes when the first "llm-token" arrives; everything else is dropped.
class TimingShell : public core::Shell {
 public:
  void emit(const std::string& event, const core::json&) override {
    if (event == llm::inference::kTokenEvent && !first_) first_ = Clock::now();
  }
  void run_on_main(std::function<void()> fn) override { fn(); }
  void exit(int) override {}
  void restart() override {}
  std::optional<Clock::time_point> first_;
};

struct Times {
  double first = 0, end = 0;
};

// llama-run with the runner's arguments, its output read straight from a pipe.
Times direct(const std::vector<std::string>& argv) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) std::exit(2);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto t0 = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) std::exit(2);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  Times t;
  bool seen = false;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0) continue;
    if (!seen && std::string_view(buf, static_cast<std::size_t>(n)).find('\n') != std::string_view::npos) {
      t.first = ms_since(t0, Clock::now());
      seen = true;
    }
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  t.end = ms_since(t0, Clock::now());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "llama-run failed (status %d)\n", status);
    std::exit(2);
  }
  return t;
}

Times through_runner(const std::string& prompt, const std::shared_ptr<runtime::Runtime>& rt) {
  auto shell = std::make_shared<TimingShell>();
  auto app = core::App::create({rt, shell, [] { return fs::temp_directory_path(); }});
  const auto t0 = Clock::now();
  llm::inference::generate_with_callback(prompt, app);
  Times t{shell->first_ ? ms_since(t0, *shell->first_) : 0, ms_since(t0, Clock::now())};
  return t;
}

fs::path tiny_model() {
  const fs::path model = TINY_GGUF;
  if (fs::exists(model)) return model;
  const std::vector<std::string> argv{DEBIAN_PYTHON, TINY_GGUF_SCRIPT, LLAMA_SOURCE_DIR, model.string()};
  const auto r = os::run_streaming(argv, {});
  if (r.exit_status != 0) {
    std::fprintf(stderr, "writing the tiny model failed: %s\n", r.error.c_str());
    std::exit(2);
  }
  return model;
}

}  // namespace

int main(int argc, char** argv) {
  // The runner logs every run at info level; the table is what this prints.
  setenv("SPDLOG_LEVEL", "warn", 0);
  const fs::path model = argc > 1 ? fs::path(argv[1]) : tiny_model();
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 15;
  std::string transcript;
  for (int i = 0; transcript.size() < 4000; ++i)
    transcript += "[Mic] Item " + std::to_string(i) + ": we agreed to ship the release on Friday.\n";
  const std::string prompt = llm::prompts::summarize_prompt(transcript, std::nullopt);

  llm::inference::load_model(model);
  const auto runner = llm::inference::find_llama_run();
  const std::vector<std::string> args{runner.executable.string(), model.string(), prompt, "-c",
                                      std::to_string(llm::inference::context_size(prompt.size())), "--temp", "0.7", "-t", "4"};
  auto rt = std::make_shared<runtime::Runtime>(2, 2);

  // One warm-up of each, so both read the model from the page cache.
  direct(args);
  through_runner(prompt, rt);
  std::vector<double> ours_first, ours_end, direct_first, direct_end;
  // The two take turns at going first, so a drift in the machine's load favours neither.
  for (int i = 0; i < rounds; ++i) {
    for (int k = 0; k < 2; ++k) {
      if ((i + k) % 2 == 0) {
        const Times d = direct(args);
        direct_first.push_back(d.first);
        direct_end.push_back(d.end);
      } else {
        const Times o = through_runner(prompt, rt);
        ours_first.push_back(o.first);
        ours_end.push_back(o.end);
      }
    }
  }
  rt->stop();

  const double f_ratio = bench::median(ours_first) / bench::median(direct_first);
  const double e_ratio = bench::median(ours_end) / bench::median(direct_end);
  std::printf("llama-run %s, model %s, prompt %zu bytes, %d rounds (medians)\n", runner.executable.c_str(),
              model.filename().c_str(), prompt.size(), rounds);
  std::printf("%-26s %14s %14s\n", "", "first token", "end");
  std::printf("%-26s %11.1f ms %11.1f ms\n", "generate_with_callback", bench::median(ours_first), bench::median(ours_end));
  std::printf("%-26s %11.1f ms %11.1f ms\n", "llama-run started directly", bench::median(direct_first), bench::median(direct_end));
  std::printf("%-26s %13.3fx %13.3fx   (goal <= %.2fx)\n", "ratio", f_ratio, e_ratio, kGoal);
  return f_ratio <= kGoal && e_ratio <= kGoal ? 0 : 1;
}
