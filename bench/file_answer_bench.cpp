// The memory a page's read of a large per-recording text file costs the program at its peak: a
// notes.md (and a transcript.srt) of 200 MB read through the command and its answer framed for the
// window (the shell's reply text, which the window's shell streams to the page from where it lies),
// next to the floor: the file read plainly into memory once. Each figure is
// the process's peak resident memory (VmHWM, reset before each case) above what it held before.
// Goal: at most three times the file (the file, its answer, one copy on the way).
// Usage: bench_file_answer [size in MB, default 200] [folder, default a temporary one, removed]
#include "commands/recording/recording_commands.h"
#include "db/recording_files.h"
#include "dispatch/dispatch.h"
#include "lib/allocator.h"
#include "null_shell.h"
#include "runtime/runtime.h"
#include "shell/bridge.h"

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

namespace fs = std::filesystem;

namespace {

long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  return 0;
}

// Runs `work` and returns the peak resident memory it added, in MB.
template <class F>
double peak_mb(F work) {
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const long before = status_kib("VmRSS:");
  work();
  return double(status_kib("VmHWM:") - before) * 1024.0 / 1e6;
}

// Markdown-like text: lines of words, a quote and a tab now and then, some letters beyond ASCII.
void write_text_file(const fs::path& p, std::size_t bytes) {
  const std::string line = "- Follow up with \"Zoë\" on the\tbudget review, then the roadmap for the next quarter\n";
  std::ofstream out(p, std::ios::binary);
  for (std::size_t n = 0; n < bytes; n += line.size()) out << line;
}

}  // namespace

int main(int argc, char** argv) {
  ostrel::tune_allocator();
  const std::size_t mb = argc > 1 ? std::size_t(std::atol(argv[1])) : 200;
  const bool keep = argc > 2;
  fs::path dir = keep ? fs::path(argv[2]) : fs::temp_directory_path() / "ostrel-file-answer-bench";
  const std::string id = "recording_20250101_120000";
  fs::path folder = dir / "recordings" / id;
  fs::create_directories(folder);
  const struct {
    const char* command;
    const char* file;
  } cases[] = {{"load_recording_notes_file", db::recording_files::kNotes},
               {"load_recording_transcript_file", db::recording_files::kTranscript}};
  for (const auto& c : cases)
    if (!fs::exists(folder / c.file) || fs::file_size(folder / c.file) < mb * 1000000)
      write_text_file(folder / c.file, mb * 1000000);

  auto rt = std::make_shared<runtime::Runtime>(runtime::kDefaultWorkers, 2);
  auto app = core::App::create({rt, std::make_shared<bench::NullShell>(), [dir] { return dir; }});
  dispatch::Dispatcher d{app};
  d.install(commands::recording::recording_commands());

  std::printf("%-34s %9s %9s %9s %8s   %s\n", "command (file)", "file MB", "ours MB", "floor MB", "x file",
              "goal");
  for (const auto& c : cases) {
    const fs::path file = folder / c.file;
    const double file_mb = double(fs::file_size(file)) / 1e6;
    std::size_t answer_bytes = 0;
    const double ours = peak_mb([&] {
      std::promise<dispatch::Reply> done;
      d.dispatch({c.command, {{"recordingId", id}}, "main", [&](dispatch::Reply r) { done.set_value(std::move(r)); }});
      dispatch::Reply r = done.get_future().get();
      if (!r.ok) {
        std::fprintf(stderr, "%s: %s\n", c.command, r.error.c_str());
        std::exit(1);
      }
      // The window's shell keeps this text until the page fetches it, streamed from where it lies.
      std::string text = shell::Bridge::reply_text(std::move(r));
      answer_bytes = text.size();
    });
    const double floor = peak_mb([&] {
      std::string plain = db::recording_files::read_bytes(file);
      if (plain.empty()) std::exit(1);
    });
    std::printf("%-34s %9.1f %9.1f %9.1f %7.2fx   <= 3x  (answer %.1f MB)\n", c.command, file_mb, ours, floor,
                ours / file_mb, double(answer_bytes) / 1e6);
  }
  rt->stop();
  if (!keep) fs::remove_all(dir);
  return 0;
}
