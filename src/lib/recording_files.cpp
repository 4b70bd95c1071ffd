/*
 * Installs the asynchronous commands that work on a recording's files: checking for and revealing
 * the mixed audio, loading and saving the notes and the transcript, and opening the folder of
 * recordings. Each handler first decodes its arguments, so a bad one fails before any file is
 * touched; the body it returns then works out the folder from the application handle and does the
 * file work. Commands that need just an id share one helper, while the saving ones also take a
 * text and are written out in full.
 */
#include "lib/recording_files.h"

#include "core/log.h"
#include "core/paths.h"
#include "db/files.h"
#include "os/process.h"

namespace ostrel {

namespace fs = std::filesystem;
namespace files = db::files;
using core::json;
using runtime::Awaitable;

namespace {

const auto& log() {
  static auto l = core::logger("ostrel");
  return l;
}

// A command taking one recording id under `key`, whose body gets the recording's folder.
template <class F>
void folder_command(dispatch::Dispatcher& d, const char* name, const char* key, F body) {
  // The key is captured as a bare pointer and read again on each call, so it must outlive the
  // dispatcher; the string literals passed below do.
  d.on_async(name, [key, body](const dispatch::Args& a) -> dispatch::AsyncBody {
    auto id = a.get<std::string>(key);
    auto app = a.app();
    return [id, app, body]() -> Awaitable<json> { co_return body(id, files::recording_folder(app, id)); };
  });
}

}  // namespace

void register_recording_file_commands(dispatch::Dispatcher& d) {
  // The two audio commands read the id from "sessionId", the notes and transcript commands from
  // "recordingId"; a call using the other key fails as missing a required key.
  folder_command(d, "audio_exist", "sessionId", [](const std::string&, const fs::path& folder) -> json {
    return files::path_exists(folder / files::kMixedAudio);
  });
  folder_command(d, "audio_open", "sessionId", [](const std::string&, const fs::path& folder) -> json {
    fs::path audio = folder / files::kMixedAudio;
    if (!files::path_exists(audio)) throw core::Error("Audio file not found");
    std::error_code ec;
    // Resolves symbolic links and gives an absolute path; it can still fail after the check above,
    // for instance if the file has just been removed.
    auto canonical = fs::canonical(audio, ec);
    if (ec) throw core::Error("Failed to open audio file location: " + ec.message());
    try {
      os::reveal_in_file_manager(canonical.string());
    } catch (const core::Error& e) {
      throw e.with_context("Failed to open audio file location: ");
    }
    return nullptr;
  });
  folder_command(d, "load_recording_notes_file", "recordingId", [](const std::string&, const fs::path& folder) -> json {
    return files::read_text_or_empty(folder / files::kNotes, "Failed to read notes file: ");
  });
  folder_command(d, "load_recording_transcript_file", "recordingId",
                 [](const std::string&, const fs::path& folder) -> json {
                   // "transcript.srt" wins whenever it exists, even empty; a failed read does not
                   // fall back to the other file.
                   const std::string prefix = "Failed to read transcript file: ";
                   if (files::path_exists(folder / files::kTranscript))
                     return files::read_text_or_empty(folder / files::kTranscript, prefix);
                   return files::read_text_or_empty(folder / files::kTranscriptText, prefix);
                 });

  d.on_async("save_recording_notes_file", [](const dispatch::Args& a) -> dispatch::AsyncBody {
    auto id = a.get<std::string>("recordingId");
    auto content = a.get<std::string>("content");
    auto app = a.app();
    // Captures copies, because the body runs as a task and may outlive the arguments it was
    // decoded from.
    return [=]() -> Awaitable<json> {
      fs::path folder = files::recording_folder(app, id);
      files::save_user_file(folder, files::kNotes, content, "Failed to write notes file: ");
      log()->info("Saved notes file for recording {}: \"{}\"", id, (folder / files::kNotes).string());
      co_return nullptr;
    };
  });
  d.on_async("save_recording_transcript_file", [](const dispatch::Args& a) -> dispatch::AsyncBody {
    auto id = a.get<std::string>("recordingId");
    auto transcript = a.get<std::string>("transcript");
    auto app = a.app();
    return [=]() -> Awaitable<json> {
      fs::path folder = files::recording_folder(app, id);
      // Writes the file that loading tries first, so a saved transcript, even an empty one, hides
      // any kTranscriptText file in the folder.
      files::save_user_file(folder, files::kTranscript, transcript, "Failed to write transcript file: ");
      log()->debug("Saved transcript file for recording {}: \"{}\"", id, (folder / files::kTranscript).string());
      co_return nullptr;
    };
  });
  d.on_async("open_recordings_folder", [](const dispatch::Args& a) -> dispatch::AsyncBody {
    auto app = a.app();
    return [=]() -> Awaitable<json> {
      fs::path folder = core::paths::recordings_dir(files::app_data(app));
      std::error_code ec;
      // A folder that already exists is no error, and a missing one is made so that there is
      // something to open.
      fs::create_directories(folder, ec);
      if (ec) throw core::Error(ec.message());
      try {
        os::open_with_system(folder.string());
      } catch (const core::Error& e) {
        throw e.with_context("Failed to open recordings folder: ");
      }
      co_return nullptr;
    };
  });
}

}  // namespace ostrel
