#include "commands/db/db_commands.h"

// g++ 12 misreads Asio's coroutine frame allocator in coroutines with a try around co_await.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/log.h"
#include "core/paths.h"
#include "core/time.h"
#include "core/utf8.h"
#include "db/recording_files.h"
#include "os/trash.h"
#include "recorder/audio_path.h"


#include <array>

namespace dispatch {
db::Recording Decoder<db::Recording>::decode(const json& v) {
  try {
    return db::Recording::from_json(v);
  } catch (const core::Error& e) {
    throw DecodeError(e.what());
  }
}
}  // namespace dispatch

namespace commands::db {

namespace fs = std::filesystem;
namespace files = ::db::recording_files;
using ::db::Database;
using ::db::Recording;
using core::json;
using runtime::Awaitable;

namespace {

const auto& log() { return core::module_logger<"commands::db">(); }

json to_answer(const Recording& r) { return r.to_json(); }

// The bytes as the JSON array text "[0,255,...]", written directly: one JSON value per byte of an
// hour of audio would take gigabytes.
std::string byte_array_text(std::string_view bytes) {
  static const auto digits = [] {
    std::array<std::string, 256> d;
    for (int i = 0; i < 256; ++i) d[i] = std::to_string(i);
    return d;
  }();
  std::string out;
  out.reserve(bytes.size() * 4 + 2);
  out += '[';
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ',';
    out += digits[static_cast<unsigned char>(bytes[i])];
  }
  out += ']';
  return out;
}


}  // namespace

namespace {

// A row naming audio that is gone (a file deleted by hand, or one outside its folder) is brought
// up to date before it is answered.
Awaitable<void> settle_stale_audio(core::AppHandle app, std::shared_ptr<Database> db, Recording& r) {
  if (!r.audio_path) co_return;
  try {
    const fs::path base = files::recording_folder(app, r.id, "");
    if (files::path_exists(*r.audio_path) && files::lies_inside(*r.audio_path, base)) co_return;
    auto settle = recorder::settle_audio_path(app, db, r.id);
    r.audio_path = (co_await std::move(settle)).stored;
  } catch (const core::Error&) {
    // Without its folder the row is answered as stored.
  }
}

}  // namespace

Awaitable<std::optional<std::string>> find_audio(core::AppHandle app, std::shared_ptr<Database> db,
                                                 std::string id) {
  log()->info("[AUDIO_PATH] Looking for audio for recording: {}", id);
  // The folder is needed first: a stored path counts only inside it.
  fs::path base = files::recording_folder(app, id, "");
  std::optional<Recording> row;
  try {
    row = co_await db->get_recording(id);
  } catch (const core::Error&) {
    // A failed read counts as a row without a stored path.
  }
  if (row && row->audio_path) {
    const std::string& stored = *row->audio_path;
    if (!stored.empty() && files::path_exists(stored) && files::lies_inside(stored, base)) {
      log()->info("[AUDIO_PATH] Found in database: {}", stored);
      co_return stored;
    }
    if (!stored.empty() && files::path_exists(stored))
      log()->warn("[AUDIO_PATH] DB path lies outside the recording folder: {}", stored);
    else
      log()->warn("[AUDIO_PATH] DB path doesn't exist: {}", stored);
  }
  log()->info("[AUDIO_PATH] Checking base_dir: \"{}\"", base.string());
  // The recording's lifecycle finds the file and has the row name it (or none).
  auto settle = recorder::settle_audio_path(app, db, id);
  const auto found = (co_await std::move(settle)).file;
  if (!found) {
    log()->warn("[AUDIO_PATH] No audio file found for recording: {}", id);
    co_return std::nullopt;
  }
  log()->info("[AUDIO_PATH] Found audio file: {}", *found);
  co_return found;
}

namespace {

// The listings write their answer as JSON text: a library page is megabytes of transcripts.
// The optional argument `summary` (true) leaves each row's transcript and notes out, for a list
// that shows rows by title, time, length and star; without it the rows are whole.
::db::Fields fields_of(const dispatch::Args& a) {
  return a.opt<bool>("summary").value_or(false) ? ::db::Fields::Summary : ::db::Fields::All;
}

dispatch::AsyncTextBody list_recordings_command(const dispatch::Args& a) {
  auto limit = a.get<std::int64_t>("limit");
  auto offset = a.get<std::int64_t>("offset");
  auto fields = fields_of(a);
  auto db = a.inject<Database>("db");
  return [=]() -> Awaitable<std::string> { co_return co_await db->list_recordings_text(limit, offset, fields); };
}

dispatch::AsyncTextBody search_recordings_command(const dispatch::Args& a) {
  auto query = a.get<std::string>("query");
  auto limit = a.get<std::int64_t>("limit");
  // A later page of the same search (optional; the first page when absent).
  auto offset = a.opt<std::int64_t>("offset").value_or(0);
  auto fields = fields_of(a);
  auto db = a.inject<Database>("db");
  return [=]() -> Awaitable<std::string> {
    co_return co_await db->search_recordings_text(query, limit, fields, offset);
  };
}

dispatch::AsyncTextBody get_recent_recordings_command(const dispatch::Args& a) {
  auto limit = a.get<std::int64_t>("limit");
  auto db = a.inject<Database>("db");
  return [=]() -> Awaitable<std::string> { co_return co_await db->get_recent_recordings_text(limit); };
}

dispatch::AsyncTextBody get_favorite_recordings_command(const dispatch::Args& a) {
  auto fields = fields_of(a);
  auto db = a.inject<Database>("db");
  return [=]() -> Awaitable<std::string> { co_return co_await db->get_favorite_recordings_text(fields); };
}

dispatch::AsyncTextBody list_recordings_by_date_range_command(const dispatch::Args& a) {
  auto start = a.get<std::string>("start");
  auto end = a.get<std::string>("end");
  auto limit = a.get<std::int64_t>("limit");
  auto db = a.inject<Database>("db");
  return [=]() -> Awaitable<std::string> {
    co_return co_await db->list_recordings_by_date_range_text(start, end, limit);
  };
}

dispatch::AsyncBody get_recording_command(const dispatch::Args& a) {
  auto id = a.get<std::string>("id");
  auto db = a.inject<Database>("db");
  auto app = a.app();
  return [=]() -> Awaitable<json> {
    auto r = co_await db->get_recording(id);
    if (r) {
      auto settle = settle_stale_audio(app, db, *r);
      co_await std::move(settle);
    }
    co_return r ? to_answer(*r) : json(nullptr);
  };
}

dispatch::AsyncBody get_recording_transcript_command(const dispatch::Args& a) {
  auto id = a.get<std::string>("recordingId");
  auto db = a.inject<Database>("db");
  return [=]() -> Awaitable<json> {
    std::optional<Recording> r;
    try {
      r = co_await db->get_recording(id);
    } catch (const core::Error&) {
      // Answered as no transcript.
    }
    co_return r && r->transcript ? json(core::utf8::to_lossy(*r->transcript)) : json(nullptr);
  };
}

dispatch::AsyncBody create_recording_command(const dispatch::Args& a) {
  auto rec = a.get<Recording>("recording");
  auto db = a.inject<Database>("db");
  return [=]() -> Awaitable<json> {
    // Every file of a recording lives in the folder its id names: an id that can name none is
    // refused here, not by each file command later.
    if (!core::paths::is_plain_component(rec.id)) throw core::Error(core::paths::kInvalidRecordingId);
    co_await db->create_recording(rec);
    co_return nullptr;
  };
}

dispatch::AsyncBody update_recording_command(const dispatch::Args& a) {
  auto rec = a.get<Recording>("recording");
  auto db = a.inject<Database>("db");
  return [=]() -> Awaitable<json> {
    co_await db->update_recording(rec);
    co_return nullptr;
  };
}

// The recording's folder goes to the trash before its row goes, so the audio, notes and
// transcript files stay recoverable and never linger out of the user's reach; when the folder
// cannot be moved the row stays and the command fails.
dispatch::AsyncBody delete_recording_command(const dispatch::Args& a) {
  auto id = a.get<std::string>("id");
  auto db = a.inject<Database>("db");
  auto app = a.app();
  return [=]() -> Awaitable<json> {
    // An id that is not one plain name has no folder; only its row can go.
    if (core::paths::is_plain_component(id)) {
      const fs::path folder = files::recording_folder(app, id);
      auto trash = [folder] {
        if (!files::path_exists(folder)) return false;
        try {
          os::move_to_trash(folder);
        } catch (const core::Error& e) {
          throw core::Error("Failed to move the recording's folder to the trash: " + e.text());
        }
        return true;
      };
      auto op = app->runtime().spawn_blocking(std::move(trash));
      if (co_await std::move(op))
        log()->info("[Library] Moved the folder of recording {} to the trash: \"{}\"", id, folder.string());
    }
    co_await db->delete_recording(id);
    co_return nullptr;
  };
}

// The notes editors' and the rename's writes: each sets only its own columns, so that an edit never
// rewrites the transcript lines or the stop's fields written at the same time.
dispatch::AsyncBody update_recording_notes_command(const dispatch::Args& a) {
  auto id = a.get<std::string>("id");
  auto notes = a.get<std::string>("notes");
  auto db = a.inject<Database>("db");
  return [=]() -> Awaitable<json> {
    co_await db->set_notes(id, notes);
    co_return nullptr;
  };
}

dispatch::AsyncBody update_recording_title_command(const dispatch::Args& a) {
  auto id = a.get<std::string>("id");
  auto title = a.get<std::string>("title");
  auto db = a.inject<Database>("db");
  return [=]() -> Awaitable<json> {
    co_await db->set_title(id, title, core::time::now());
    co_return nullptr;
  };
}

dispatch::AsyncBody toggle_favorite_command(const dispatch::Args& a) {
  auto id = a.get<std::string>("id");
  auto db = a.inject<Database>("db");
  return [=]() -> Awaitable<json> {
    co_await db->toggle_favorite(id);
    co_return nullptr;
  };
}

dispatch::AsyncBody repair_database_command(const dispatch::Args& a) {
  auto db = a.inject<Database>("db");
  return [=]() -> Awaitable<json> {
    log()->info("Starting database repair...");
    co_await db->repair_fts();
    log()->info("Database repair complete");
    co_return "Database repaired successfully";
  };
}

dispatch::AsyncBody get_recording_audio_path_command(const dispatch::Args& a) {
  auto id = a.get<std::string>("recordingId");
  auto db = a.inject<Database>("db");
  auto app = a.app();
  return [=]() -> Awaitable<json> {
    auto p = co_await find_audio(app, db, id);
    co_return p ? json(*p) : json(nullptr);
  };
}

dispatch::AsyncTextBody get_recording_audio_bytes_command(const dispatch::Args& a) {
  auto id = a.get<std::string>("recordingId");
  auto db = a.inject<Database>("db");
  auto app = a.app();
  return [=]() -> Awaitable<std::string> {
    auto p = co_await find_audio(app, db, id);
    if (!p) co_return "null";
    co_return byte_array_text(files::read_bytes(*p));
  };
}

}  // namespace

dispatch::CommandTable db_commands() {
  return {
      dispatch::Command::async_text("list_recordings", list_recordings_command),
      dispatch::Command::async_text("search_recordings", search_recordings_command),
      dispatch::Command::async_text("get_recent_recordings", get_recent_recordings_command),
      dispatch::Command::async_text("get_favorite_recordings", get_favorite_recordings_command),
      dispatch::Command::async_text("list_recordings_by_date_range", list_recordings_by_date_range_command),
      dispatch::Command::async("get_recording", get_recording_command),
      dispatch::Command::async("get_recording_transcript", get_recording_transcript_command),
      dispatch::Command::async("create_recording", create_recording_command),
      dispatch::Command::async("update_recording", update_recording_command),
      dispatch::Command::async("delete_recording", delete_recording_command),
      dispatch::Command::async("update_recording_notes", update_recording_notes_command),
      dispatch::Command::async("update_recording_title", update_recording_title_command),
      dispatch::Command::async("toggle_favorite", toggle_favorite_command),
      dispatch::Command::async("repair_database", repair_database_command),
      dispatch::Command::async("get_recording_audio_path", get_recording_audio_path_command),
      dispatch::Command::async_text("get_recording_audio_bytes", get_recording_audio_bytes_command),
  };
}

}  // namespace commands::db
