// The streamed download of one model file, shared by the speech and the language models: the body
// goes to a partial file that is renamed over the model's file only when the answer was 2xx, the
// announced length arrived whole and the file starts as a model of its kind must. Also the rule of
// one download per file in this process. The transfer blocks for as long as it lasts: callers run
// it on the runtime's network pool (runtime::BlockingKind::Network), whose threads no speech,
// file or general work needs.
#pragma once

// A failure names the file that could not be written and removes the partial file at once (where
// its folder became read-only meanwhile, it empties it through the descriptor still open).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace models {

namespace fs = std::filesystem;

// Called after every written piece with the bytes written so far and the announced length (0 when
// none); throwing ends the download with that error.
using DownloadProgress = std::function<void(std::uint64_t downloaded, std::uint64_t total)>;

struct FetchSpec {
  std::string url;
  fs::path partial;  // created, or replaced, for the body
  fs::path target;   // the partial file is renamed over it once complete
  std::string magic;        // the file's first bytes must be these; empty accepts any file
  std::string magic_error;  // the failure text when they are not
  // The failure text when the body's length differs from the announced one.
  std::function<std::string(std::uint64_t got, std::uint64_t expected)> incomplete_text;
  // Run on the complete partial file before the rename; what it throws is the failure.
  std::function<void(const fs::path& partial)> verify = nullptr;
};

// Fetches `spec.url` (redirects followed, no overall time limit) into the partial file, forces it to
// storage, runs `spec.verify` and renames it. Returns the bytes written. On any failure the
// partial file is removed and core::Error is thrown: "Download failed: HTTP status N" for an answer
// that is not 2xx, the texts of `spec` for a short body, a wrong start or a failed check, else the
// transport's or the file system's text.
std::uint64_t fetch_to_file(const FetchSpec& spec, const DownloadProgress& progress);

// downloaded ÷ total × 100, cut to a whole number and at most 255; 0 when total is 0.
std::uint8_t download_percent(std::uint64_t downloaded, std::uint64_t total);

// Downloads running in this process, by target file. A second download of the same file waits for
// the first instead of writing beside it.
class DownloadSlot {
 public:
  explicit DownloadSlot(fs::path target);
  ~DownloadSlot();
  DownloadSlot(const DownloadSlot&) = delete;
  DownloadSlot& operator=(const DownloadSlot&) = delete;

 private:
  fs::path target_;
};

}  // namespace models
