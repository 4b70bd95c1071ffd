// Listing recordings again from their folders, when the database that listed them was lost.
#include "recorder/recovery.h"

#include "recorder/audio_path.h"
#include "recorder/finished_row.h"
#include "recorder/log.h"
#include "recorder/recorder.h"
#include "recorder/stop_task.h"

// g++ 12 misreads Asio's coroutine frame allocator in coroutines with a try around co_await.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/log.h"
#include "db/database.h"
#include "db/recording_files.h"

#include <algorithm>
#include <cctype>
#include <unordered_set>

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

std::string_view trim_cr(std::string_view line) { return line.ends_with('\r') ? line.substr(0, line.size() - 1) : line; }

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0; at <= text.size();) {
    const auto end = std::min(text.find('\n', at), text.size());
    out.push_back(trim_cr(text.substr(at, end - at)));
    at = end + 1;
  }
  return out;
}

// A line of the transcript storage's forms ("[MIC] text", "[SPEAKER] text", or the mixed source's
// bare text) labelled as the row labels its lines.
std::string row_line(std::string_view line) {
  for (auto [from, to] : {std::pair{"[MIC] ", "[Mic] "}, {"[SPEAKER] ", "[System] "}, {"[SYSTEM] ", "[System] "}})
    if (line.starts_with(from)) return to + std::string(line.substr(std::string_view(from).size()));
  if (line.starts_with("[Mic] ") || line.starts_with("[System] ") || line.starts_with("[Mixed] ")) return std::string(line);
  return "[Mixed] " + std::string(line);
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += (out.empty() ? "" : "\n") + l;
  return out;
}

// The row's transcript from "transcript.srt": the page's plain lines as they are, or the transcript
// storage's subtitle cues (number, times, text) as one line each.
std::string transcript_of_srt(std::string_view text) {
  const auto lines = lines_of(text);
  std::vector<std::string> out;
  std::size_t first = 0;
  while (first < lines.size() && lines[first].empty()) ++first;
  const bool cues = first + 1 < lines.size() && all_digits(lines[first]) &&
                    lines[first + 1].find(" --> ") != std::string_view::npos;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (lines[i].empty()) continue;
    if (cues && all_digits(lines[i]) && i + 1 < lines.size() && lines[i + 1].find(" --> ") != std::string_view::npos) {
      ++i;
      continue;
    }
    out.push_back(cues ? row_line(lines[i]) : std::string(lines[i]));
  }
  return joined(out);
}

// The row's transcript from "transcript.txt", the storage's segments separated by blank lines.
std::string transcript_of_text(std::string_view text) {
  std::vector<std::string> out;
  for (auto line : lines_of(text))
    if (!line.empty()) out.push_back(row_line(line));
  return joined(out);
}

}  // namespace

NotesFile read_notes_file(std::string_view text) {
  // "# " and the title, then a blank line (or nothing): the heading the page writes above the notes.
  // Any other beginning, a heading the user typed included, is the notes' own.
  NotesFile out{std::nullopt, std::string(text)};
  if (!text.starts_with("# ")) return out;
  const auto eol = text.find('\n');
  if (eol == std::string_view::npos) {
    out.title = std::string(trim_cr(text.substr(2)));
    out.notes.clear();
    return out;
  }
  auto rest = text.substr(eol + 1);
  if (!rest.empty() && !rest.starts_with("\n") && !rest.starts_with("\r\n")) return out;
  out.title = std::string(trim_cr(text.substr(2, eol - 2)));
  out.notes = std::string(rest.substr(rest.starts_with("\r\n") ? 2 : rest.empty() ? 0 : 1));
  return out;
}

namespace {

// The row a recording's folder tells of: its start from the id (else the folder's time), its
// audio mended as the recovery mends it, its length and end from that audio, its audio path (when
// audio files are kept), its title and notes from "notes.md" and its transcript from the
// transcript files.
db::Recording row_of_folder(const std::string& id, const fs::path& folder, bool keep) {
  db::Recording r;
  r.id = id;
  const auto start = time_of_id(id);
  r.record_start = start ? start : last_write(folder);
  r.created_at = r.record_start.value_or(core::time::now());
  r.visited_at = core::time::now();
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
      finished_row({r.record_start, std::nullopt, std::nullopt, r.visited_at}, kept, folder / files::kMixedAudio, keep);
  r.record_end = f.record_end;
  r.duration = f.duration;
  r.audio_path = f.audio_path;
  // The transcript file the page keeps while recording, else the plain-text export.
  if (auto srt = text_file(folder / files::kTranscript)) r.transcript = transcript_of_srt(*srt);
  if (r.transcript && r.transcript->empty()) r.transcript.reset();
  if (!r.transcript)
    if (auto txt = text_file(folder / files::kTranscriptText)) r.transcript = transcript_of_text(*txt);
  if (r.transcript && r.transcript->empty()) r.transcript.reset();
  auto notes = read_notes_file(text_file(folder / files::kNotes).value_or(""));
  r.title = notes.title ? *notes.title : default_title_at(r.created_at);
  r.notes = std::move(notes.notes);
  return r;
}

}  // namespace

runtime::Awaitable<std::vector<std::string>> relist_recording_folders(core::AppHandle app,
                                                                      std::shared_ptr<db::Database> db, bool keep) {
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
    auto name = it->path().filename().string();
    if (core::paths::is_plain_component(name) && it->is_directory(dec)) ids.push_back(std::move(name));
  }
  if (ids.empty()) co_return listed;
  // Every start looks: one read of the ids the library holds, then only the folders without one.
  std::unordered_set<std::string> held;
  {
    auto read = db->query("SELECT id FROM recordings");
    for (const auto& row : co_await std::move(read))
      if (const auto* id = std::get_if<std::string>(&row.values.at(0))) held.insert(*id);
  }
  std::erase_if(ids, [&](const std::string& id) { return held.contains(id); });
  std::sort(ids.begin(), ids.end());
  for (const auto& id : ids) {
    try {
      auto row = row_of_folder(id, root / id, keep);
      co_await db->create_recording(std::move(row));
    } catch (const core::Error& e) {
      log()->error("[RELIST] Could not list {} again: {}", core::log_text(id), e.what());
      continue;
    }
    if (!keep) remove_audio(root / id, "[RELIST]");
    listed.push_back(id);
  }
  if (!listed.empty())
    log()->warn("[RELIST] Listed {} recording(s) again from their folders: {}", listed.size(), fmt::join(listed, ", "));
  co_return listed;
}

}  // namespace recorder
