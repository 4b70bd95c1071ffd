#include "commands/recording/handlers.h"
#include "commands/recording/log.h"

#include "core/log.h"
#include "core/paths.h"
#include "db/files.h"
#include "os/process.h"

namespace commands::recording {

namespace fs = std::filesystem;
namespace files = db::files;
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

}  // namespace

AsyncBody audio_exist(const Args& a) {
  return folder_body(a, "sessionId", [](const std::string&, const fs::path& folder) -> json {
    return files::path_exists(folder / files::kMixedAudio);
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

AsyncBody load_recording_notes_file(const Args& a) {
  return folder_body(a, "recordingId", [](const std::string&, const fs::path& folder) -> json {
    return files::read_text_or_empty(folder / files::kNotes, "Failed to read notes file: ");
  });
}

AsyncBody load_recording_transcript_file(const Args& a) {
  return folder_body(a, "recordingId", [](const std::string&, const fs::path& folder) -> json {
    // "transcript.srt" wins whenever it exists, even empty; a failed read does not fall back to
    // the other file.
    const std::string prefix = "Failed to read transcript file: ";
    if (files::path_exists(folder / files::kTranscript))
      return files::read_text_or_empty(folder / files::kTranscript, prefix);
    return files::read_text_or_empty(folder / files::kTranscriptText, prefix);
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
    files::save_user_file(folder, files::kTranscript, transcript, "Failed to write transcript file: ");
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
