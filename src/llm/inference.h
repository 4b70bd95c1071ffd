// The generation runner: the process-wide selected model (a GGUF file's path) and one run of the
// side program `llama-run` per generation, whose output lines reach the page as "llm-token".
#pragma once

// A generation runs `llama-run` through `os::run_streaming` (argv, no shell, environment additions,
// standard output line by line while the child runs, standard error drained and its tail kept, a
// time limit) on the blocking pool. `llama-run` is looked for beside the executable (its `lib`
// folder goes to `LD_LIBRARY_PATH`), then in /usr/local/bin and /usr/bin. The build makes the real
// one from llama.cpp's source (`cmake/llama_run.cmake`: a separate static build of that target
// alone, whose ggml never meets the program's) and puts it beside `ostrel`; the target `ostrel_app`
// (what `scripts/run.sh` builds) is the program, `llama-run` and libTessary.so. Most tests build a
// stand-in of that name beside their program (`tests/llm/llama_run_standin.cpp`);
// `llm_runner_tests`, the page's tests against the bridge and `bench/llm_runner_bench.cpp` link the
// real one beside theirs and run it on a tiny model that `tests/llm/tiny_llama_gguf.py` writes with
// llama.cpp's gguf-py. A runner that fails fails the command, and "llm-complete" is sent only after
// a good run.

#include "core/app.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace llm::inference {

namespace fs = std::filesystem;

inline constexpr const char* kTokenEvent = "llm-token";
// A generation that runs longer than this is killed and fails.
inline constexpr std::chrono::minutes kGenerationTimeLimit{30};

struct RunnerLocation {
  fs::path executable;
  std::optional<fs::path> library_dir;  // given to the child as LD_LIBRARY_PATH
};

// Where `llama-run` is looked for, in this order: beside the executable (with its "lib" folder as
// the library folder when that exists), then each system folder.
struct RunnerPlaces {
  std::optional<fs::path> executable_dir;
  std::vector<fs::path> system_dirs{"/usr/local/bin", "/usr/bin"};
  static RunnerPlaces standard();  // the running program's folder and the system folders
};

// Selects `path` after checking that it exists and that the runner is found. Throws core::Error.
void load_model(const fs::path& path);
void unload_model();
bool is_model_loaded();
// The selected path as text (invalid UTF-8 replaced), or none.
std::optional<std::string> get_loaded_model_name();

// What the user is told when the runner is in none of its places (where it was looked for goes to
// the log).
inline constexpr const char* kRunnerMissing =
    "The assistant's runner (llama-run) is missing from this installation of Ostrel Recorder. "
    "Reinstall the program to use the assistant.";

// Throws core::Error with kRunnerMissing, and logs where the runner was looked for.
RunnerLocation find_llama_run(const RunnerPlaces& places = RunnerPlaces::standard());

// The context size passed to the runner: bytes ÷ 3 kept within 3072..31744, plus 1024.
std::uint32_t context_size(std::size_t prompt_bytes);
// One output line without the colour resets (ESC "[0m", then "[0m").
std::string clean_line(std::string_view line);
// The whole output trimmed, without colour resets and without trailing end markers.
std::string clean_output(std::string_view output);

// Runs the selected model over `prompt` and blocks until the runner exits; emits two "llm-token"
// events per output line. Returns the cleaned output. Throws core::Error: "No LLM model loaded"
// (nothing is started), the runner's start failure, or, when the runner fails (a non-zero exit, a
// signal, the time limit), its status and the end of its standard error.
std::string generate_with_callback(const std::string& prompt, const core::AppHandle& app);

}  // namespace llm::inference
