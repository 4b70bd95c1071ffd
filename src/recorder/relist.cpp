// Listing recordings again from their folders, when the database that listed them was lost.
#include "recorder/recovery.h"

#include "recorder/finished_row.h"
#include "recorder/log.h"
#include "recorder/recorder.h"

// g++ 12 misreads Asio's coroutine frame allocator in coroutines with a try around co_await.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/log.h"
#include "db/database.h"
#include "db/recording_files.h"

#include <algorithm>
#include <cctype>

#include <fmt/ranges.h>

namespace recorder {

namespace fs = std::filesystem;
namespace files = db::recording_files;

namespace {

// The start time in a recording id ("recording_" and the UTC time as %Y%m%d_%H%M%S).
std::optional<core::time::Nanos> time_of_id(const std::string& id) {
  constexpr std::string_view prefix = "recording_";
  if (id.size() != prefix.size() + 15 || id.compare(0, prefix.size(), prefix) != 0 || id[prefix.size() + 8] != '_')
    return std::nullopt;
  const std::string d = id.substr(prefix.size(), 8), t = id.substr(prefix.size() + 9, 6);
  auto digits = [](const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
  };
  if (!digits(d) || !digits(t)) return std::nullopt;
  return core::time::parse_rfc3339(d.substr(0, 4) + "-" + d.substr(4, 2) + "-" + d.substr(6, 2) + "T" + t.substr(0, 2) +
                                   ":" + t.substr(2, 2) + ":" + t.substr(4, 2) + "Z");
}

std::optional<core::time::Nanos> last_write(const fs::path& p) {
  std::error_code ec;
  const auto t = fs::last_write_time(p, ec);
  if (ec) return std::nullopt;
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::file_clock::to_sys(t));
}

// A text file of the folder, or none when it is missing or cannot be read as text.
std::optional<std::string> text_file(const fs::path& p) {
  if (!files::path_exists(p)) return std::nullopt;
  try {
    return files::read_text_or_empty(p, "");
  } catch (const core::Error& e) {
    log()->warn("[RELIST] {} left out: {}", p.string(), e.what());
    return std::nullopt;
  }
}

// The row a recording's folder tells of: its start from the id (else the folder's time), its
// audio mended as the recovery mends it, its length and end from that audio, its audio path,
// transcript and notes.
db::Recording row_of_folder(const std::string& id, const fs::path& folder) {
  db::Recording r;
  r.id = id;
  const auto start = time_of_id(id);
  r.record_start = start ? start : last_write(folder);
  r.created_at = r.record_start.value_or(core::time::now());
  r.visited_at = core::time::now();
  r.title = default_title_at(r.created_at);
  KeptAudio kept;
  try {
    // A recording whose program was killed left headers that do not describe all its audio, and
    // two files that stop at different points.
    kept = mend_audio(folder);
  } catch (const core::Error& e) {
    log()->warn("[RELIST] The audio of {} cannot be mended: {}", id, e.what());
    kept = kept_audio(folder);
  }
  const auto f =
      finished_row({r.record_start, std::nullopt, std::nullopt, r.visited_at}, kept, folder / files::kMixedAudio, true);
  r.record_end = f.record_end;
  r.duration = f.duration;
  r.audio_path = f.audio_path;
  // The transcript file the page keeps while recording, else the plain-text export.
  r.transcript = text_file(folder / files::kTranscript);
  if (!r.transcript) r.transcript = text_file(folder / files::kTranscriptText);
  r.notes = text_file(folder / files::kNotes).value_or("");
  return r;
}

}  // namespace

runtime::Awaitable<std::vector<std::string>> relist_recording_folders(core::AppHandle app,
                                                                      std::shared_ptr<db::Database> db) {
  std::vector<std::string> listed;
  fs::path root;
  try {
    root = core::paths::recordings_dir(files::app_data(app));
  } catch (const core::Error& e) {
    log()->warn("[RELIST] No recordings folder to list: {}", e.what());
    co_return listed;
  }
  std::vector<std::string> ids;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code dec;
    const auto name = it->path().filename().string();
    if (it->is_directory(dec) && core::paths::is_plain_component(name)) ids.push_back(name);
  }
  std::sort(ids.begin(), ids.end());
  for (const auto& id : ids) {
    try {
      auto existing = co_await db->get_recording(id);
      if (existing) continue;
      auto row = row_of_folder(id, root / id);
      co_await db->create_recording(std::move(row));
    } catch (const core::Error& e) {
      log()->error("[RELIST] Could not list {} again: {}", core::log_text(id), e.what());
      continue;
    }
    listed.push_back(id);
  }
  if (!listed.empty())
    log()->warn("[RELIST] Listed {} recording(s) again from their folders: {}", listed.size(), fmt::join(listed, ", "));
  co_return listed;
}

}  // namespace recorder
