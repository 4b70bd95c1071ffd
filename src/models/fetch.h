// The streamed download of one model file, shared by the speech and the language models: the body
// goes to a partial file that is renamed over the model's file only when the answer was 2xx, the
// announced length arrived whole and the file starts as a model of its kind must. Also the rule of
// one download per file in this process, and a thread of its own for long transfers.
#pragma once

// Model downloads (speech and language) share `models/fetch.h`: one streamed GET over
// `net::perform` into a partial file, renamed only after a 2xx answer, the announced length and the
// file's magic (a speech model also passes `models::check_whisper_model`, the full check that
// `load_model` makes before whisper.cpp sees a file); one download per target file in the process
// (`DownloadSlot`), on a thread of its own.

#include "runtime/runtime.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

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

// Runs `job` (which must not throw) on a thread of its own and resumes the caller with its result.
// Transfers last minutes: on the runtime's blocking pool they would hold the threads that model
// loading and recognition need.
template <class F>
runtime::Awaitable<std::invoke_result_t<F&>> on_own_thread(F job) {
  using R = std::invoke_result_t<F&>;
  auto done = std::make_shared<runtime::Event>();
  auto result = std::make_shared<std::optional<R>>();
  std::thread([job = std::move(job), done, result]() mutable {
    {
      // The job and its captures go before the caller resumes.
      F owned = std::move(job);
      result->emplace(owned());
    }
    done->set();
  }).detach();
  co_await done->wait();
  co_return std::move(**result);
}

}  // namespace models
