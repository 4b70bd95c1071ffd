#include "commands/recording/handlers.h"
#include "commands/recording/log.h"

#include "core/json.h"
#include "core/log.h"
#include "core/paths.h"
#include "db/recording_files.h"
#include "db/notices.h"
#include "os/process.h"
#include "recorder/finished_row.h"

#include <algorithm>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace commands::recording {

namespace fs = std::filesystem;
namespace files = db::recording_files;
using core::json;
using runtime::Awaitable;

namespace {

// The body of a command taking one recording id under `key`, which gets the recording's folder.
template <class F>
AsyncBody folder_body(const Args& a, const char* key, F body) {
  auto id = a.get<std::string>(key);
  auto app = a.app();
  return [id, app, body]() -> Awaitable<json> { co_return body(id, files::recording_folder(app, id)); };
}

// The body of a command that answers the text of a file in the folder of the recording under
// "recordingId".
template <class F>
AsyncTextBody file_text_body(const Args& a, F answer) {
  auto id = a.get<std::string>("recordingId");
  auto app = a.app();
  return [id, app, answer]() -> Awaitable<std::string> { co_return answer(files::recording_folder(app, id)); };
}

// A text file (empty when missing) as the JSON string the page receives, written from the file's
// bytes into a text of its exact length: a file of notes can be hundreds of megabytes, and the
// file, its answer and one copy on the way are all that is ever held of it.
std::string file_text_answer(const fs::path& p, const std::string& prefix) {
  const std::string text = files::read_text_or_empty(p, prefix);
  std::string answer;
  answer.reserve(core::json_string_size(text) + dispatch::kReplyFrame);
  core::append_json_string(answer, text);
  return answer;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// The transcript storage's subtitle form: a cue number, then its times.
bool subtitle_form(const std::vector<std::string_view>& lines) {
  size_t i = 0;
  while (i < lines.size() && lines[i].empty()) ++i;
  if (i + 1 >= lines.size() || lines[i].find_first_not_of("0123456789") != std::string_view::npos) return false;
  return lines[i + 1].find(" --> ") != std::string_view::npos;
}

// What a save of `text` leaves in a transcript file that holds `held`. The page rewrites the whole
// live transcript after every result, so a text normally keeps every line of the file, in order,
// and replaces it exactly. A text that lacks some of them (a page that reloaded mid-recording and
// lost its list, a writer with an older copy) must not drop them: the file's lines stay, and the
// text's other lines go among them where they stand between lines both have, those after the last
// such line at the end. Blank lines hold nothing and are left out of a merge. The storage's
// subtitle form is replaced whole: its cues live on in the recording's transcript.json. `kept` is
// the number of lines kept that the text lacked.
std::string merged_transcript(std::string_view held, std::string_view text, size_t& kept) {
  kept = 0;
  // The usual save: the file's text and more lines after it.
  if (text.starts_with(held) && (held.empty() || held.back() == '\n' || text.size() == held.size() || text[held.size()] == '\n'))
    return std::string(text);
  std::vector<std::string_view> old;
  const auto held_lines = split_lines(held);
  for (auto l : held_lines)
    if (!l.empty()) old.push_back(l);
  const auto lines = split_lines(text);
  size_t matched = 0;
  for (auto l : lines)
    if (matched < old.size() && l == old[matched]) ++matched;
  if (matched == old.size() || subtitle_form(held_lines)) return std::string(text);

  std::unordered_map<std::string_view, std::vector<size_t>> at;
  for (size_t i = 0; i < old.size(); ++i) at[old[i]].push_back(i);
  std::vector<std::string_view> out, waiting;
  size_t next = 0;  // the first line of the file not yet placed
  for (auto l : lines) {
    if (l.empty()) continue;
    auto it = at.find(l);
    const size_t* pos = nullptr;
    if (it != at.end()) {
      auto p = std::lower_bound(it->second.begin(), it->second.end(), next);
      if (p != it->second.end()) pos = &*p;
    }
    if (!pos) {
      waiting.push_back(l);
      continue;
    }
    kept += *pos - next;
    out.insert(out.end(), old.begin() + static_cast<std::ptrdiff_t>(next), old.begin() + static_cast<std::ptrdiff_t>(*pos));
    out.insert(out.end(), waiting.begin(), waiting.end());
    waiting.clear();
    out.push_back(l);
    next = *pos + 1;
  }
  kept += old.size() - next;
  out.insert(out.end(), old.begin() + static_cast<std::ptrdiff_t>(next), old.end());
  out.insert(out.end(), waiting.begin(), waiting.end());
  std::string joined;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i) joined += '\n';
    joined += out[i];
  }
  return joined;
}

// Saves of the transcript file read it, merge and write: one at a time, so two saves never both
// start from the same file and one of them drops the other's lines.
std::mutex& transcript_file_lock() {
  static std::mutex m;
  return m;
}

}  // namespace

AsyncBody audio_exist(const Args& a) {
  // A file that holds no audio (the program was killed before its first write) is none.
  return folder_body(a, "sessionId", [](const std::string&, const fs::path& folder) -> json {
    return recorder::holds_audio(folder / files::kMixedAudio);
  });
}

AsyncBody audio_open(const Args& a) {
  return folder_body(a, "sessionId", [](const std::string&, const fs::path& folder) -> json {
    fs::path audio = folder / files::kMixedAudio;
    if (!files::path_exists(audio)) throw core::Error("Audio file not found");
    std::error_code ec;
    auto canonical = fs::canonical(audio, ec);
    if (ec) throw core::Error("Failed to open audio file location: " + ec.message());
    try {
      os::reveal_in_file_manager(canonical.string());
    } catch (const core::Error& e) {
      throw e.with_context("Failed to open audio file location: ");
    }
    return nullptr;
  });
}

AsyncBody get_recording_notice(const Args& a) {
  auto id = a.get<std::string>("recordingId");
  auto db = a.inject<db::Database>("db");
  return [id, db]() -> Awaitable<json> {
    auto read = db::get_recording_notice(*db, id);
    auto n = co_await std::move(read);
    co_return n ? n->to_json() : json(nullptr);
  };
}

AsyncTextBody load_recording_notes_file(const Args& a) {
  return file_text_body(a, [](const fs::path& folder) {
    return file_text_answer(folder / files::kNotes, "Failed to read notes file: ");
  });
}

AsyncTextBody load_recording_transcript_file(const Args& a) {
  return file_text_body(a, [](const fs::path& folder) {
    // "transcript.srt" wins whenever it exists, even empty; a failed read does not fall back to
    // the other file.
    const std::string prefix = "Failed to read transcript file: ";
    if (files::path_exists(folder / files::kTranscript)) return file_text_answer(folder / files::kTranscript, prefix);
    return file_text_answer(folder / files::kTranscriptText, prefix);
  });
}

AsyncBody save_recording_notes_file(const Args& a) {
  auto id = a.get<std::string>("recordingId");
  auto content = a.get<std::string>("content");
  auto app = a.app();
  return [=]() -> Awaitable<json> {
    fs::path folder = files::recording_folder(app, id);
    files::save_user_file(folder, files::kNotes, content, "Failed to write notes file: ");
    log()->info("Saved notes file for recording {}: \"{}\"", core::log_text(id), (folder / files::kNotes).string());
    co_return nullptr;
  };
}

AsyncBody save_recording_transcript_file(const Args& a) {
  auto id = a.get<std::string>("recordingId");
  auto transcript = a.get<std::string>("transcript");
  auto app = a.app();
  return [=]() -> Awaitable<json> {
    fs::path folder = files::recording_folder(app, id);
    const std::string failure = "Failed to write transcript file: ";
    std::lock_guard lock(transcript_file_lock());
    std::string held;
    if (files::path_exists(folder / files::kTranscript)) {
      try {
        held = files::read_bytes(folder / files::kTranscript);
      } catch (const core::Error& e) {
        throw e.with_context(failure);
      }
    }
    size_t kept = 0;
    const std::string text = merged_transcript(held, transcript, kept);
    files::save_user_file(folder, files::kTranscript, text, failure);
    if (kept)
      log()->warn("Transcript file for recording {} keeps {} lines the saved text lacked", core::log_text(id), kept);
    log()->debug("Saved transcript file for recording {}: \"{}\"", core::log_text(id), (folder / files::kTranscript).string());
    co_return nullptr;
  };
}

AsyncBody open_recordings_folder(const Args& a) {
  auto app = a.app();
  return [=]() -> Awaitable<json> {
    fs::path folder = core::paths::recordings_dir(files::app_data(app));
    std::error_code ec;
    core::paths::create_private_dirs(folder, ec);
    if (ec) throw core::Error(ec.message());
    try {
      os::open_with_system(folder.string());
    } catch (const core::Error& e) {
      throw e.with_context("Failed to open recordings folder: ");
    }
    co_return nullptr;
  };
}

}  // namespace commands::recording
