#include "cloud/upload.h"
#include "cloud/log.h"

// g++ 12 misreads Asio's coroutine frame allocator in coroutines with a try around co_await.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "auth/graphql/graphql.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/utf8.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>

namespace cloud {

namespace fs = std::filesystem;
using core::json;

namespace {

template <class F>
auto blocking(const core::AppHandle& app, F f) -> runtime::Awaitable<std::invoke_result_t<F>> {
  auto op = app->runtime().spawn_blocking(runtime::BlockingKind::Network, std::move(f));
  co_return co_await std::move(op);
}

// k / n x 100 in single precision, sent as the shortest decimal that reads back as that float.
json progress_value(std::size_t k, std::size_t n) {
  const float p = float(k) / float(n) * 100.0f;
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, p);
  return std::stod(std::string(buf, r.ptr));
}

std::string read_whole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw core::Error("Failed to open file: " + std::error_code(errno, std::generic_category()).message());
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw core::Error("Failed to read file: read error");
  return data;
}

// The recordings being uploaded in this process, by their WAV file. Two uploads of one recording
// would convert into the same M4A and create two uploads at the service, so a second one is
// refused while the first runs.
class UploadSlot {
 public:
  explicit UploadSlot(std::string key) : key_(std::move(key)) {
    std::lock_guard l(mutex());
    if (!running().insert(key_).second) throw core::Error("An upload of this recording is already running");
  }
  ~UploadSlot() {
    std::lock_guard l(mutex());
    running().erase(key_);
  }
  UploadSlot(const UploadSlot&) = delete;
  UploadSlot& operator=(const UploadSlot&) = delete;

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::set<std::string>& running() {
    static std::set<std::string> s;
    return s;
  }
  std::string key_;
};

// "upload-transfer" {"sent", "total"}: the bytes of the M4A that storage has acknowledged, so the
// page shows the transfer while a part is still going (a one-part file has no stored part until
// its end). Sent once when the conversion is done (0 bytes), then whenever another whole percent
// has been acknowledged.
class TransferEvents {
 public:
  TransferEvents(core::AppHandle app, std::uint64_t total) : app_(std::move(app)), total_(total) { emit(0); }
  void operator()(std::uint64_t sent) {
    const std::uint64_t percent = total_ ? std::min<std::uint64_t>(sent, total_) * 100 / total_ : 100;
    std::lock_guard l(mutex_);
    if (percent <= shown_) return;
    shown_ = percent;
    emit(sent);
  }

 private:
  void emit(std::uint64_t sent) {
    try {
      app_->emit("upload-transfer", json{{"sent", std::min(sent, total_)}, {"total", total_}});
    } catch (const std::exception&) {
      // Like the part events, best effort.
    }
  }
  core::AppHandle app_;
  std::uint64_t total_;
  std::mutex mutex_;
  std::uint64_t shown_ = 0;
};

std::string etag_list(const std::vector<std::string>& etags) {
  json first = json::array();
  for (std::size_t i = 0; i < etags.size() && i < 3; ++i) first.push_back(etags[i]);
  std::string out = "[";
  for (std::size_t i = 0; i < first.size(); ++i) out += (i ? ", " : "") + first[i].dump();
  return out + "]";
}

}  // namespace

runtime::Awaitable<std::string> upload_recording(core::AppHandle app, UploadApi api, std::string file_path,
                                                 std::string workspace_id, std::optional<std::string> title,
                                                 bool use_staging) {
  log()->info("[Upload] Starting upload for: {}", core::log_text(file_path));
  const fs::path wav = accepted_wav(core::paths::recordings_dir(app->app_data_dir()), file_path);
  const UploadSlot slot(wav.string());
  auto convert = [wav] { return convert_to_m4a(wav); };
  const fs::path m4a = co_await blocking(app, convert);
  if (!core::utf8::is_valid(m4a.string())) throw core::Error("Invalid M4A path");
  const std::string name = upload_file_name(title, m4a);
  auto size_of = [m4a] {
    std::error_code ec;
    auto n = fs::file_size(m4a, ec);
    if (ec) throw core::Error("Failed to read file: " + ec.message());
    return std::uint64_t(n);
  };
  const std::uint64_t size = co_await blocking(app, size_of);
  log()->info("[Upload] M4A file: {} ({} bytes)", core::log_text(name), size);
  auto transfer = std::make_shared<TransferEvents>(app, size);

  auto created = api.create_upload(app, name, std::int64_t(size), workspace_id, use_staging);
  const UploadPlan plan = co_await std::move(created);
  log()->info("[Upload] Created upload: {} chunks of {} bytes", plan.part_urls.size(), plan.chunk_size);

  auto read = [m4a] { return read_whole(m4a); };
  const std::string data = co_await blocking(app, read);
  // The file must still be what the service planned for, and the plan must cover all of it.
  check_plan(plan, data.size());
  if (data.size() != size) throw core::Error("Failed to read file: the file changed during the upload");

  const std::size_t n = plan.part_urls.size();
  // Parts end in any order: the progress is the share stored so far, never the part's number
  // (a small last part that ends first is not the whole file).
  auto stored = [app, n, done = std::size_t(0)](std::size_t k, const std::string& etag) mutable {
    log()->info("[Upload] Chunk {} uploaded, ETag: {}", k, core::log_text(etag));
    ++done;
    try {
      app->emit("upload-progress", json{{"chunk", k}, {"progress", progress_value(done, n)}, {"total_chunks", n}});
    } catch (const std::exception&) {
      // Progress events are best effort: the upload goes on without them.
    }
  };
  auto send = [&data, &plan, stored, transfer] {
    return send_parts(data, plan, stored, [&transfer](std::uint64_t sent) { (*transfer)(sent); });
  };
  const std::vector<PartResult> parts = co_await blocking(app, send);
  std::vector<std::string> etags;
  for (const auto& p : parts) etags.push_back(p.etag);

  log()->info("[Upload] All {} chunks uploaded successfully", n);
  log()->info("[Upload] ETags (first 3): {}", core::log_text(etag_list(etags)));
  log()->info("[Upload] Completing upload with {} ETags", etags.size());
  auto completed = api.complete_upload(app, plan.call_id, plan.upload_id, etags, workspace_id, use_staging);
  const bool ok = co_await std::move(completed);
  if (!ok) throw core::Error("The upload service did not accept the completed upload");
  log()->info("[Upload] Upload completed successfully");
  log()->info("[Upload] M4A file saved at: {}", core::log_text(json(core::paths::path_text(m4a)).dump()));
  co_return std::to_string(plan.call_id);
}

UploadApi graphql_api() {
  UploadApi api;
  api.create_upload = [](core::AppHandle app, std::string filename, std::int64_t filesize, std::string workspace_id,
                         bool staging) -> runtime::Awaitable<UploadPlan> {
    auto op = auth::graphql::create_upload(std::move(app), std::move(filename), filesize, std::move(workspace_id), staging);
    auto r = co_await std::move(op);
    co_return UploadPlan{std::move(r.upload_id), r.call_id, std::move(r.upload_part_urls), r.chunk_size};
  };
  api.complete_upload = [](core::AppHandle app, std::int64_t call_id, std::string upload_id, std::vector<std::string> etags,
                           std::string workspace_id, bool staging) -> runtime::Awaitable<bool> {
    auto op = auth::graphql::complete_upload(std::move(app), call_id, std::move(upload_id), std::move(etags),
                                             std::move(workspace_id), staging);
    co_return co_await std::move(op);
  };
  return api;
}

}  // namespace cloud
