/*
 * Builds the catalogue of downloadable models and answers questions about the models folder
 * straight from the disk, with no cached state in the manager, so files added or removed by hand
 * show up in the next call. ModelManager::create comes first: it makes the folder and sweeps old
 * temporary files before a download can start there. The sweep's record of folders already done is
 * the one piece of state shared by the whole process.
 */
#include "models/models.h"
#include "models/log.h"

#include "core/error.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/utf8.h"

#include <dirent.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>

namespace models {

namespace {

// One catalogue row. The account and the repository are not handed to callers as such; they become
// parts of the URL in available_models.
struct Entry {
  const char* name;
  const char* file_name;
  std::uint64_t size_mb;
  const char* description;
  const char* account;
  const char* repository;
};

// The distilled models come from their own publisher, the others from the speech engine's.
constexpr const char* kDistilAccount = "distil-whisper";
constexpr const char* kEngineAccount = "ggerganov";

const Entry kCatalogue[] = {
    {"Distil Small (English)", "ggml-distil-small.en.bin", 336, "2x faster than Small, great accuracy (RECOMMENDED)",
     kDistilAccount, "distil-small.en"},
    {"Distil Medium (English)", "ggml-medium-32-2.en.bin", 794, "2x faster than Medium, excellent accuracy",
     kDistilAccount, "distil-medium.en"},
    {"Distil Large V3", "ggml-distil-large-v3.bin", 1520, "Best Distil model, 5x faster than Large, multilingual",
     kDistilAccount, "distil-large-v3-ggml"},
    {"Tiny (English)", "ggml-tiny.en.bin", 39, "Fastest, lowest quality (good for testing)", kEngineAccount,
     "whisper.cpp"},
    {"Base (English)", "ggml-base.en.bin", 142, "Good balance of speed and quality", kEngineAccount, "whisper.cpp"},
    {"Small (English)", "ggml-small.en.bin", 466, "Better quality, slower", kEngineAccount, "whisper.cpp"},
    {"Medium (English)", "ggml-medium.en.bin", 1533, "High quality, much slower", kEngineAccount, "whisper.cpp"},
};

// Consecutive failed reads after which a folder's listing ends.
constexpr int kMaxFailedReads = 16;

// Removes what downloads of an earlier run left behind (a crash or a kill mid-transfer), once per
// folder and process: no download of this process can run before its first manager exists.
void remove_leftover_downloads(const fs::path& dir) {
  static std::mutex m;
  static std::set<fs::path> done;
  // Held for the whole sweep, so a second create for the same folder waits and cannot start a
  // download while files are still being removed.
  std::lock_guard l(m);
  // Later managers for the folder skip the sweep; without this, one created during a download
  // would delete that download's temporary file.
  if (!done.insert(dir).second) return;
  // Collected first and removed afterwards, because a directory iterator does not specify what it
  // shows of changes made while it runs.
  std::vector<fs::path> leftovers;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // Both ends must match: ".ggml-tiny.en.bin.Ab12Cd.download" is removed, "notes.download"
    // stays.
    const std::string name = it->path().filename().native();
    std::error_code type_ec;
    if (name.starts_with(".") && name.ends_with(kTemporarySuffix) && it->is_regular_file(type_ec))
      leftovers.push_back(it->path());
  }
  for (const auto& p : leftovers) {
    std::error_code rm;
    fs::remove(p, rm);
    if (rm) log()->warn("Could not remove an unfinished download {}: {}", core::utf8::to_lossy(p.native()), rm.message());
    else log()->info("Removed an unfinished download: {}", core::utf8::to_lossy(p.native()));
  }
}

std::string trim_ws(std::string s) {
  const char* ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  // Blank text has no first character to keep. Otherwise "  a b\n" gives b = 2 and e = 4, so three
  // characters, "a b", remain.
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

std::vector<WhisperModel> WhisperModel::available_models(std::string_view host) {
  std::vector<WhisperModel> out;
  for (const auto& e : kCatalogue) {
    // The parts are joined with "/", so a host that ends in one would give a double slash.
    std::string url(host);
    url += "/";
    url += e.account;
    url += "/";
    url += e.repository;
    url += "/resolve/main/";
    url += e.file_name;
    out.push_back(WhisperModel{e.name, e.file_name, std::move(url), e.size_mb, e.description});
  }
  return out;
}

void to_json(core::json& j, const WhisperModel& m) {
  j = core::json::object();
  j["name"] = m.name;
  j["file_name"] = m.file_name;
  j["url"] = m.url;
  j["size_mb"] = m.size_mb;
  j["description"] = m.description;
}

bool is_plain_model_name(std::string_view name) {
  // A NUL would end the path early once it is passed to the system as a C string, so the name
  // checked and the file opened would differ.
  return !name.empty() && name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos &&
         name != "." && name != "..";
}

// The constructor is private, so a manager starts here, with its folder present and swept.
ModelManager ModelManager::create(const core::AppHandle& app) {
  fs::path dir = app->app_data_dir() / "models";
  std::error_code ec;
  core::paths::create_private_dirs(dir, ec);
  if (ec) throw core::Error("Cannot create the folder " + dir.string() + ": " + ec.message());
  remove_leftover_downloads(dir);
  return ModelManager(app, std::move(dir));
}

std::optional<std::string> ModelManager::get_active_model() const {
  std::ifstream in(models_dir_ / kActiveModelFile, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  // An empty file sets the fail bit on ss, not on in; the text is then empty and the answer is
  // none.
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  auto t = trim_ws(ss.str());
  if (t.empty()) return std::nullopt;
  return t;
}

void ModelManager::set_active_model(const std::optional<std::string>& name) const {
  auto file = models_dir_ / kActiveModelFile;
  if (!name) {
    std::error_code ec;
    fs::remove(file, ec);
    return;
  }
  // Stored as given and trimmed only when read, so a name of spaces alone reads back as none.
  core::paths::write_file_atomic(file, *name);
}

bool ModelManager::is_model_installed(std::string_view file_name) const {
  // A name with a slash is answered with false instead of being looked up outside the folder.
  if (!is_plain_model_name(file_name)) return false;
  std::error_code ec;
  return fs::exists(models_dir_ / fs::path(std::string(file_name)), ec);
}

std::vector<std::string> ModelManager::list_installed_models() const {
  std::vector<std::string> out;
  DIR* dir = ::opendir(models_dir_.c_str());
  if (!dir) return out;
  for (int failed = 0; failed < kMaxFailedReads;) {
    // readdir returns null both at the end and on an error; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (!e && errno == 0) break;
    if (!e) {
      // That entry is lost; the ones after it are still listed.
      log()->warn("Skipping an unreadable entry of the models folder: {}", std::strerror(errno));
      ++failed;
      continue;
    }
    // Only failures in a row count. The limit ends the loop when the same error keeps coming back,
    // and the names found so far are still returned.
    failed = 0;
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // A running download's temporary file ends in ".download" and so is not listed.
    if (name.size() > 3 && name.ends_with(".bin") && core::utf8::is_valid(name)) out.push_back(std::move(name));
  }
  ::closedir(dir);
  return out;
}

fs::path ModelManager::ct2_model_dir_for(std::string_view model_id) const {
  fs::path hub = models_dir_ / "ct2" / "hf" / "hub";
  auto slash = model_id.find('/');
  // Exactly one slash is needed: "a/b" gives hub/models--a--b, while "a" and "a/b/c" give hub. The
  // folder is neither created nor checked.
  if (slash == std::string_view::npos || model_id.find('/', slash + 1) != std::string_view::npos) return hub;
  std::string folder = "models--";
  folder += model_id.substr(0, slash);
  folder += "--";
  folder += model_id.substr(slash + 1);
  return hub / folder;
}

}  // namespace models
