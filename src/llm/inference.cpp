#include "llm/inference.h"

#include "core/error.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/utf8.h"
#include "os/process.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace llm::inference {

namespace {

const auto& log() { return core::module_logger<"llm::inference">(); }

constexpr const char* kRunnerName = "llama-run";
// Standard error quoted in a failure: at most its last this-many bytes.
constexpr std::size_t kErrorQuote = 1000;

struct Selected {
  std::mutex m;
  std::optional<fs::path> path;
};

Selected& loaded_model() {
  static Selected s;
  return s;
}

std::optional<fs::path> selected_path() {
  auto& s = loaded_model();
  std::lock_guard l(s.m);
  return s.path;
}

std::string folder_text(const std::optional<fs::path>& p) { return core::some_or_none(p ? std::optional(p->string()) : std::nullopt); }

void remove_all(std::string& s, std::string_view what) {
  for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at)) s.erase(at, what.size());
}

// "exit status: N", "signal: N (SIGNAME)" or "timed out after N min".
std::string describe(const os::RunResult& r) {
  if (r.timed_out) return "timed out after " + std::to_string(kGenerationTimeLimit.count()) + " min";
  if (r.term_signal != 0) {
    const char* abbrev = sigabbrev_np(r.term_signal);
    return "signal: " + std::to_string(r.term_signal) + " (SIG" + (abbrev ? abbrev : "UNKNOWN") + ")";
  }
  return "exit status: " + std::to_string(r.exit_status);
}

// The last bytes of the runner's standard error, starting at a whole character.
std::string error_tail(std::string_view err) {
  std::string text(core::text::trim(err));
  if (text.size() > kErrorQuote) {
    std::size_t from = text.size() - kErrorQuote;
    while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
    text.erase(0, from);
  }
  return core::utf8::to_lossy(text);
}

}  // namespace

RunnerPlaces RunnerPlaces::standard() {
  RunnerPlaces p;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) p.executable_dir = exe.parent_path();
  return p;
}

void load_model(const fs::path& path) {
  if (!core::paths::path_exists(path)) throw core::Error("Model file not found: \"" + path.string() + "\"");
  find_llama_run();
  auto& s = loaded_model();
  std::lock_guard l(s.m);
  s.path = path;
  log()->info("LLM model path set: \"{}\"", core::log_text(path.string()));
}

void unload_model() {
  auto& s = loaded_model();
  std::lock_guard l(s.m);
  if (!s.path) return;
  log()->info("LLM model path cleared");
  s.path.reset();
}

bool is_model_loaded() { return selected_path().has_value(); }

std::optional<std::string> get_loaded_model_name() {
  auto p = selected_path();
  if (!p) return std::nullopt;
  return core::paths::path_text(*p);
}

RunnerLocation find_llama_run(const RunnerPlaces& places) {
  if (places.executable_dir) {
    const fs::path exe = *places.executable_dir / kRunnerName;
    if (core::paths::path_exists(exe)) {
      std::optional<fs::path> libs = *places.executable_dir / "lib";
      if (!core::paths::path_exists(*libs)) libs.reset();
      log()->info("Using bundled llama-run: \"{}\", libs: {}", exe.string(), folder_text(libs));
      return {exe, libs};
    }
  }
  for (const auto& dir : places.system_dirs) {
    const fs::path exe = dir / kRunnerName;
    if (core::paths::path_exists(exe)) {
      log()->info("Using system llama-run: \"{}\"", exe.string());
      return {exe, std::nullopt};
    }
  }
  // Where it was looked for is for the log (a developer's build puts it beside the program); the
  // user is told what is wrong with the installation.
  std::string looked = places.executable_dir ? places.executable_dir->string() + "/" : std::string();
  for (const auto& dir : places.system_dirs) looked += (looked.empty() ? "" : ", ") + dir.string() + "/";
  log()->error("llama-run not found in {}: the assistant cannot run (a development build puts it beside the program)",
               looked.empty() ? std::string("no folder") : looked);
  throw core::Error(kRunnerMissing);
}

std::uint32_t context_size(std::size_t prompt_bytes) {
  const std::size_t third = std::clamp<std::size_t>(prompt_bytes / 3, 3072, 31744);
  return static_cast<std::uint32_t>(third + 1024);
}

std::string clean_line(std::string_view line) {
  std::string s(line);
  remove_all(s, "\x1b[0m");
  remove_all(s, "[0m");
  return s;
}

std::string clean_output(std::string_view output) {
  std::string s(core::text::trim(output));
  // The escape's whole sequence goes first: removing the bare "[0m" first would leave its ESC.
  remove_all(s, "\x1b[0m");
  remove_all(s, "[0m");
  for (std::string_view marker : {"</s>", "<|end|>", "<|eot_id|>"})
    while (s.ends_with(marker)) s.resize(s.size() - marker.size());
  return std::string(core::text::trim(s));
}

std::string generate_with_callback(const std::string& prompt, const core::AppHandle& app) {
  const auto model = selected_path();
  if (!model) throw core::Error("No LLM model loaded");
  const RunnerLocation runner = find_llama_run();
  log()->info("Running llama-run for inference: \"{}\", libs: {}", runner.executable.string(),
              folder_text(runner.library_dir));
  os::StreamOptions opts;
  if (runner.library_dir) opts.env.emplace_back("LD_LIBRARY_PATH", runner.library_dir->string());
  opts.timeout = kGenerationTimeLimit;
  std::string output;
  bool unreadable = false;
  opts.on_line = [&](std::string_view raw) {
    // After output that is not UTF-8 the rest is drained unread, so the runner can finish.
    if (unreadable) return true;
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    if (!core::utf8::is_valid(raw)) {
      log()->warn("Error reading llama-run output: stream did not contain valid UTF-8");
      unreadable = true;
      return true;
    }
    const std::string line = clean_line(raw);
    try {
      app->emit(kTokenEvent, line);
      app->emit(kTokenEvent, "\n");
    } catch (const std::exception&) {
      // A window that cannot take the event misses a token; the output is still returned.
    }
    output += line;
    output += '\n';
    return true;
  };
  // The prompt goes through standard input, which llama-run reads whole when it is not a terminal:
  // in the arguments every account could read the meeting from /proc/<pid>/cmdline, and a long
  // question would pass the system's limit on one argument.
  opts.input = prompt;
  const std::vector<std::string> argv{runner.executable.string(), model->string(), "-c",
                                      std::to_string(context_size(prompt.size())), "--temp", "0.7", "-t", "4"};
  const auto started = std::chrono::steady_clock::now();
  os::RunResult r;
  try {
    r = os::run_streaming(argv, opts);
  } catch (const core::Error& e) {
    log()->error("llama-run could not start: {}", e.what());
    throw core::Error("Failed to spawn llama-run process");
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  log()->info("LLM generation completed in {:.2f}s (status: {})", secs, describe(r));
  if (r.timed_out || r.term_signal != 0 || r.exit_status != 0) {
    const std::string err = error_tail(r.error);
    if (!err.empty()) log()->error("llama-run stderr: {}", core::log_text(err));
    throw core::Error("llama-run failed (" + describe(r) + ")" + (err.empty() ? "" : ": " + err));
  }
  return clean_output(output);
}

}  // namespace llm::inference
