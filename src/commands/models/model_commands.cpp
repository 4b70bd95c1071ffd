/*
 * Serves the page's commands for speech models: listing, checking, downloading, selecting and
 * deleting. The single-file Whisper models are handled through a ModelManager created anew for
 * each call, so answers follow what the disk and the stored selection hold at that moment. The
 * converted models take another route, in which a Python interpreter loads the model once and the
 * library fills a cache below the models folder. Both kinds of download run on the network pool,
 * turn exceptions into text there, and leave it to the waiting coroutine to throw that text as
 * core::Error.
 */
#include "commands/models/model_commands.h"

#include "core/error.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/utf8.h"
#include "models/models.h"
#include "os/process.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

namespace commands::models {

using core::json;
using ::models::ModelManager;
using ::models::WhisperModel;

namespace {

const auto& log() { return core::module_logger<"commands::models">(); }

// Loads the converted model once, which makes faster-whisper fetch it into HF_HOME. The model id
// comes in as the script's argument, never as part of its text.
constexpr const char* kCt2Script =
    "import sys\n"
    "from faster_whisper import WhisperModel\n"
    "WhisperModel(sys.argv[1], compute_type=\"int8\")\n"
    "print(\"ok\")\n";

// A path may hold bytes that are not UTF-8, which JSON text cannot carry. They are replaced, so
// for such a path the result is for display and may not open the file.
std::string path_text(const std::filesystem::path& p) { return core::utf8::to_lossy(p.native()); }

bool has_entry(const ModelManager& mm, const std::string& name) { return mm.is_model_installed(name); }

json progress_payload(std::uint64_t downloaded, std::uint64_t total) {
  json j = json::object();
  j["downloaded"] = downloaded;
  j["total"] = total;
  j["percent"] = ::models::download_percent(downloaded, total);
  return j;
}

// "exit status: N" or "signal: N (SIGNAME)".
std::string describe_ending(const os::RunResult& r) {
  // A zero `term_signal` means the process ended by itself: status 1 gives "exit status: 1".
  if (r.term_signal == 0) return "exit status: " + std::to_string(r.exit_status);
  // The abbreviation comes without its prefix: 9 gives "KILL", hence "signal: 9 (SIGKILL)". A
  // number without a name yields a null pointer and is shown as SIGUNKNOWN.
  const char* abbrev = sigabbrev_np(r.term_signal);
  return "signal: " + std::to_string(r.term_signal) + " (SIG" + std::string(abbrev ? abbrev : "UNKNOWN") + ")";
}

// A model of several gigabytes on a slow connection takes hours; a download still running after
// this is stalled.
constexpr auto kCt2DownloadLimit = std::chrono::hours(12);

// Returns only on success; each failure leaves as a core::Error whose text is meant for the page.
void run_ct2_download(const ModelManager& mm, const std::string& model_id) {
  const auto home = mm.models_dir() / "ct2" / "hf";
  std::error_code ec;
  core::paths::create_private_dirs(home, ec);
  if (ec) throw core::Error("Failed to create cache dir: " + ec.message());
  os::StreamOptions options;
  // Points the library's cache into the models folder, so the download lands there and not in the
  // user's general cache.
  options.env = {{"HF_HOME", home.string()}};
  // The script's output is not used; the outcome is judged by how the process ended.
  options.on_line = [](std::string_view) { return true; };
  options.timeout = kCt2DownloadLimit;
  auto download_with = [&](const char* python) {
    // With `-c`, Python puts "-c" in sys.argv[0] and the next argument in sys.argv[1], which is
    // where the script looks for the model id.
    return os::run_streaming({python, "-c", kCt2Script, model_id}, options);
  };
  os::RunResult ran;
  try {
    // Some systems install the interpreter only as `python`, so that name is tried when this call
    // throws. An interpreter that starts and then fails gives a result instead and is not tried
    // again under the other name.
    ran = download_with("python3");
  } catch (const core::Error&) {
    try {
      ran = download_with("python");
    } catch (const core::Error& e) {
      // Only the second attempt's error is reported; the first one's text is dropped.
      throw core::Error("Failed to invoke python: " + e.text());
    }
  }
  // Both conditions are needed, because a process ended by a signal has no exit status of its own
  // to judge by.
  if (ran.term_signal == 0 && ran.exit_status == 0) return;
  throw core::Error("Python exited with status: " + describe_ending(ran) +
                    ". Ensure Python 3 and faster-whisper are installed.");
}

}  // namespace

namespace {

dispatch::AsyncBody get_available_models_command(const dispatch::Args&) {
  return []() -> runtime::Awaitable<json> {
    json out = json::array();
    // The catalogue is built for the configured host and says nothing about what is installed; the
    // page asks for that separately.
    for (const auto& m : WhisperModel::available_models(::models::model_host())) out.push_back(m);
    co_return out;
  };
}

dispatch::AsyncBody list_installed_models_command(const dispatch::Args& a) {
  auto app = a.app();
  return [app]() -> runtime::Awaitable<json> {
    auto mm = ModelManager::create(app);
    // An explicit array, so that having no models answers as [] and not as null.
    json out = json::array();
    for (auto& n : mm.list_installed_models()) out.push_back(n);
    co_return out;
  };
}

dispatch::AsyncBody check_model_installed_command(const dispatch::Args& a) {
  auto app = a.app();
  auto name = a.get<std::string>("modelName");
  return [app, name]() -> runtime::Awaitable<json> {
    auto mm = ModelManager::create(app);
    co_return has_entry(mm, name);
  };
}

dispatch::AsyncBody download_whisper_model_command(const dispatch::Args& a) {
  auto app = a.app();
  auto name = a.get<std::string>("modelName");
  return [app, name]() -> runtime::Awaitable<json> {
    // The requested name must match a catalogue entry's file name exactly. The match is copied,
    // since the job uses it after the loop.
    std::optional<WhisperModel> entry;
    for (auto& m : WhisperModel::available_models(::models::model_host()))
      if (m.file_name == name) entry = m;
    if (!entry) throw core::Error("Model " + name + " not found");
    auto mm = ModelManager::create(app);
    // The transfer blocks: it runs on the network pool and emits its progress from there.
    auto job = [app, mm, entry]() -> std::pair<std::string, std::string> {
      try {
        // The callback borrows the job's own `app`, which lives as long as the transfer it is
        // passed to.
        auto path = mm.download_model(*entry, [&app](std::uint64_t done, std::uint64_t total) {
          log()->debug("Download progress: {}/{}", done, total);
          app->emit(kProgressEvent, progress_payload(done, total));
        });
        // The pair carries the outcome back to the coroutine: the path with an empty text on
        // success, an empty path with the error text otherwise.
        return {path_text(path), {}};
      } catch (const std::exception& e) {
        return {{}, core::error_text(e)};
      }
    };
    auto r = co_await app->runtime().spawn_blocking(runtime::BlockingKind::Network, std::move(job));
    if (!r.second.empty()) throw core::Error(r.second);
    co_return r.first;
  };
}

dispatch::AsyncBody set_active_whisper_model_command(const dispatch::Args& a) {
  auto app = a.app();
  auto name = a.get<std::string>("fileName");
  return [app, name]() -> runtime::Awaitable<json> {
    auto mm = ModelManager::create(app);
    // Checked before the selection is stored, so a name that is not installed cannot become the
    // active model.
    if (!has_entry(mm, name)) throw core::Error("Model " + name + " not installed");
    mm.set_active_model(name);
    co_return nullptr;
  };
}

dispatch::AsyncBody get_active_whisper_model_command(const dispatch::Args& a) {
  auto app = a.app();
  return [app]() -> runtime::Awaitable<json> {
    auto mm = ModelManager::create(app);
    auto active = mm.get_active_model();
    // Null tells the page that no model is selected.
    co_return active ? json(*active) : json(nullptr);
  };
}

dispatch::AsyncBody delete_whisper_model_command(const dispatch::Args& a) {
  auto app = a.app();
  auto name = a.get<std::string>("fileName");
  return [app, name]() -> runtime::Awaitable<json> {
    auto mm = ModelManager::create(app);
    // Refuses an unknown name with a clear message before the disk is touched.
    if (!has_entry(mm, name)) throw core::Error("Model " + name + " not found");
    const auto file = mm.models_dir() / name;
    // A file only: unlink refuses a folder of that name, even an empty one, which names no model.
    if (::unlink(file.c_str()) != 0) throw core::Error(std::error_code(errno, std::generic_category()).message());
    co_return nullptr;
  };
}

dispatch::AsyncBody delete_all_whisper_models_command(const dispatch::Args& a) {
  auto app = a.app();
  return [app]() -> runtime::Awaitable<json> {
    auto mm = ModelManager::create(app);
    for (auto& n : mm.list_installed_models()) {
      // With an error code the calls do not throw for file system errors, so one file that cannot
      // be removed does not keep the rest from being deleted.
      std::error_code ec;
      // Folders are passed over because `remove` would delete an empty one.
      if (!std::filesystem::is_directory(mm.models_dir() / n, ec)) std::filesystem::remove(mm.models_dir() / n, ec);
    }
    try {
      // The selection is cleared after the files, and an empty optional stands for no active
      // model.
      mm.set_active_model(std::nullopt);
    } catch (const std::exception&) {
      // The models are gone either way; a selection that cannot be cleared points at a missing file.
    }
    co_return nullptr;
  };
}

dispatch::AsyncBody is_ct2_model_installed_command(const dispatch::Args& a) {
  auto app = a.app();
  auto id = a.get<std::string>("modelId");
  return [app, id]() -> runtime::Awaitable<json> {
    auto mm = ModelManager::create(app);
    std::error_code ec;
    // Tests just for the presence of the model's folder. An error during the test answers false
    // instead of throwing.
    co_return std::filesystem::exists(mm.ct2_model_dir_for(id), ec);
  };
}

dispatch::AsyncBody download_ct2_model_command(const dispatch::Args& a) {
  auto app = a.app();
  auto id = a.get<std::string>("modelId");
  return [app, id]() -> runtime::Awaitable<json> {
    auto mm = ModelManager::create(app);
    // The interpreter fetches the model and can run for minutes: it waits on the network pool.
    auto job = [mm, id]() -> std::string {
      // Exceptions are turned into text on the pool's thread; an empty text means the download
      // succeeded.
      try {
        run_ct2_download(mm, id);
        return {};
      } catch (const std::exception& e) {
        return core::error_text(e);
      }
    };
    auto err = co_await app->runtime().spawn_blocking(runtime::BlockingKind::Network, std::move(job));
    if (!err.empty()) throw core::Error(err);
    co_return nullptr;
  };
}

}  // namespace

// Pairs the names the page calls by with their handlers. The commands that work on one Whisper
// file disagree on the argument's name: checking and downloading read `modelName`, selecting and
// deleting read `fileName`.
dispatch::CommandTable model_commands() {
  return {
      dispatch::Command::async("get_available_models", get_available_models_command),
      dispatch::Command::async("list_installed_models", list_installed_models_command),
      dispatch::Command::async("check_model_installed", check_model_installed_command),
      dispatch::Command::async("download_whisper_model", download_whisper_model_command),
      dispatch::Command::async("set_active_whisper_model", set_active_whisper_model_command),
      dispatch::Command::async("get_active_whisper_model", get_active_whisper_model_command),
      dispatch::Command::async("delete_whisper_model", delete_whisper_model_command),
      dispatch::Command::async("delete_all_whisper_models", delete_all_whisper_models_command),
      dispatch::Command::async("is_ct2_model_installed", is_ct2_model_installed_command),
      dispatch::Command::async("download_ct2_model", download_ct2_model_command),
  };
}

}  // namespace commands::models
