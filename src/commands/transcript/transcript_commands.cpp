/*
 * Stores and reads the transcript and notes of a recording, addressed by its id. Both transcript
 * writers build a complete document, write the files and then copy the plain text into the
 * recording's database row, all under a lock for that recording. The files come first: if they
 * cannot be written the command fails and the row is left alone, whereas trouble with the row is
 * only logged. Notes go through the file storage alone.
 */
#include "commands/transcript/transcript_commands.h"

#include "core/log.h"
#include "core/paths.h"
#include "db/database.h"
#include "db/recording_files.h"
#include "runtime/sync.h"
#include "transcription/storage/storage.h"

#include <limits>
#include <map>
#include <mutex>

namespace commands::transcript {

using core::json;
using runtime::Awaitable;
using transcription::storage::TranscriptData;
using transcription::storage::TranscriptStorage;

namespace {

const auto& log() { return core::module_logger<"commands::transcript">(); }

// The storage on the app data folder, for a recording id that is one plain name.
TranscriptStorage storage_for(const core::AppHandle& app, const std::string& id) {
  // Each command calls this first inside its coroutine, so a rejected id throws before any lock,
  // file or database row is touched.
  if (!core::paths::is_plain_component(id)) throw core::Error(core::paths::kInvalidRecordingId);
  return TranscriptStorage(db::recording_files::app_data(app, "Failed to get app directory: "));
}

// One lock per recording id, so that writes of one recording's transcript (the read, the files and
// the database row) do not interleave and lose each other's segments.
std::shared_ptr<runtime::AsyncMutex> recording_lock(const std::string& id) {
  // Guards only the map and is held just for this function; waiting for a recording's turn happens
  // later, on the returned mutex.
  static std::mutex m;
  static std::map<std::string, std::weak_ptr<runtime::AsyncMutex>> locks;
  std::lock_guard g(m);
  // Drops the entries whose last user is gone, so the map does not gain a lasting entry for every
  // id ever used.
  std::erase_if(locks, [](const auto& e) { return e.second.expired(); });
  auto& slot = locks[id];
  // The map holds weak pointers, so the commands themselves keep a lock alive. While one command
  // holds the lock of "r1", a second call for "r1" gets the same mutex; once both have finished,
  // the next call creates a new one.
  auto lock = slot.lock();
  if (!lock) {
    lock = std::make_shared<runtime::AsyncMutex>();
    slot = lock;
  }
  return lock;
}

void save_files(const TranscriptStorage& storage, const TranscriptData& data) {
  try {
    // Callers reach the database step only if this returns, so the column is not given text that
    // failed to reach the files.
    storage.save_transcript(data);
  } catch (const std::exception& e) {
    throw core::Error(std::string("Failed to save transcript: ") + e.what());
  }
}

// Replaces only the row's transcript column, so a concurrent change of the title, the notes or the
// stop task's fields survives. No row: nothing happens. Trouble is logged, never returned.
Awaitable<void> store_in_database(std::shared_ptr<db::Database> database, std::string id, std::string text,
                                  bool log_success) {
  try {
    std::string sql = "UPDATE recordings SET transcript = ?2 WHERE id = ?1";
    // The parameters follow the numbers in the SQL, not the order of appearance: the id is ?1 and
    // the text ?2. The id is copied, not moved, because the log line still reads it after the
    // await.
    std::vector<db::Param> params{id, std::move(text)};
    auto changed = co_await database->execute(std::move(sql), std::move(params));
    if (changed > 0 && log_success) log()->info("Successfully saved transcript to database for recording {}", id);
  } catch (const std::exception& e) {
    log()->error("Failed to update transcript in database: {}", e.what());
  }
}

// An element's "timestamp" when it is an integer in the signed 64-bit range, else now.
std::int64_t timestamp_of(const json& e) {
  auto it = e.find("timestamp");
  if (it != e.end() && it->is_number_integer()) {
    // The integer test also accepts unsigned values, so the signed ones, negatives included, are
    // returned here and the unsigned ones need the range check below.
    if (!it->is_number_unsigned()) return it->get<std::int64_t>();
    auto u = it->get<std::uint64_t>();
    // 9223372036854775807 still fits and is returned; 9223372036854775808 does not, and falls
    // through to the current time, as do 1.5 and "12", which fail the integer test.
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
  }
  return core::time::unix_millis(core::time::now());
}

}  // namespace

namespace {

dispatch::AsyncBody save_transcript_command(const dispatch::Args& a) {
  auto database = a.inject<db::Database>("db");
  auto app = a.app();
  auto id = a.get<std::string>("recordingId");
  auto segments = a.get<std::vector<json>>("transcriptSegments");
  return [=]() -> Awaitable<json> {
    log()->info("Saving transcript for recording {}", id);
    auto storage = storage_for(app, id);
    auto data = TranscriptData::new_(id);
    for (const auto& e : segments) {
      // An element that is not an object or has no string "text" is skipped without failing the
      // command, and the remaining ones are saved. An empty list still replaces the transcript,
      // with a document to which no segment was added.
      if (!e.is_object()) continue;
      auto text = e.find("text");
      if (text == e.end() || !text->is_string()) continue;
      auto source = e.find("source");
      // The element {"text": "hi", "source": 3} is kept, with the source "mixed" and the current
      // time as its timestamp.
      std::string src = source != e.end() && source->is_string() ? source->get<std::string>() : "mixed";
      data.add_segment(text->get<std::string>(), std::move(src), timestamp_of(e));
    }
    // `lock` has to be declared before `guard`: locals are destroyed in reverse order, so the
    // mutex is released before the last reference to it can go away.
    auto lock = recording_lock(id);
    auto guard = co_await lock->lock();
    save_files(storage, data);
    co_await store_in_database(database, id, data.to_plain_text(), true);
    co_return nullptr;
  };
}

dispatch::AsyncBody append_transcript_segment_command(const dispatch::Args& a) {
  auto database = a.inject<db::Database>("db");
  auto app = a.app();
  auto id = a.get<std::string>("recordingId");
  auto text = a.get<std::string>("text");
  auto source = a.get<std::string>("source");
  auto timestamp = a.get<std::int64_t>("timestamp");
  return [=]() -> Awaitable<json> {
    log()->debug("Appending transcript segment to recording {}: {} from {}", id, text, source);
    auto storage = storage_for(app, id);
    // Taken before the load, since an append is a read, a change and a write. With two segments
    // stored, two overlapping appends end with four; if both read the file first, the later write
    // would leave three.
    auto lock = recording_lock(id);
    auto guard = co_await lock->lock();
    // Only a missing transcript.json starts a new document: a damaged one is kept for the user
    // rather than replaced by a document holding just this segment.
    std::optional<TranscriptData> stored;
    try {
      stored = storage.load_transcript_if_exists(id);
    } catch (const std::exception& e) {
      throw core::Error(std::string("Failed to load transcript: ") + e.what());
    }
    // The whole document is rewritten for each appended segment, so the files and the column hold
    // the full transcript after each append.
    TranscriptData data = stored ? std::move(*stored) : TranscriptData::new_(id);
    data.add_segment(text, source, timestamp);
    save_files(storage, data);
    // With false, a successful append adds no line to the info log; errors are still logged.
    co_await store_in_database(database, id, data.to_plain_text(), false);
    co_return nullptr;
  };
}

dispatch::AsyncBody load_transcript_command(const dispatch::Args& a) {
  auto app = a.app();
  auto id = a.get<std::string>("recordingId");
  return [=]() -> Awaitable<json> {
    log()->info("Loading transcript for recording {}", id);
    auto storage = storage_for(app, id);
    TranscriptData data;
    // A failed load gives the page an empty object in place of an error, so the caller has to
    // check for the keys. An invalid id still throws, because storage_for runs outside this try.
    try {
      data = storage.load_transcript(id);
    } catch (const std::exception& e) {
      log()->warn("Could not load transcript from file: {}", e.what());
      co_return json::object();
    }
    co_return json{{"json", data.to_json_compact()},
                   {"srt", data.to_srt()},
                   {"vtt", data.to_vtt()},
                   {"text", data.to_plain_text()},
                   {"markdown", data.to_markdown()}};
  };
}

dispatch::AsyncBody load_notes_command(const dispatch::Args& a) {
  auto app = a.app();
  auto id = a.get<std::string>("recordingId");
  return [=]() -> Awaitable<json> {
    log()->info("Loading notes for recording {}", id);
    auto storage = storage_for(app, id);
    // An exception from the load becomes an empty string, so the page cannot tell unreadable notes
    // from empty ones.
    try {
      co_return json(storage.load_notes(id));
    } catch (const std::exception&) {
      co_return json("");
    }
  };
}

dispatch::AsyncBody save_notes_command(const dispatch::Args& a) {
  auto app = a.app();
  auto id = a.get<std::string>("recordingId");
  auto notes = a.get<std::string>("notes");
  return [=]() -> Awaitable<json> {
    log()->info("Saving notes for recording {}", id);
    auto storage = storage_for(app, id);
    try {
      storage.save_notes(id, notes);
    } catch (const std::exception& e) {
      throw core::Error(std::string("Failed to save notes: ") + e.what());
    }
    co_return nullptr;
  };
}

}  // namespace

dispatch::CommandTable transcript_commands() {
  return {
      dispatch::Command::async("save_transcript", save_transcript_command),
      dispatch::Command::async("append_transcript_segment", append_transcript_segment_command),
      dispatch::Command::async("load_transcript", load_transcript_command),
      dispatch::Command::async("load_notes", load_notes_command),
      dispatch::Command::async("save_notes", save_notes_command),
  };
}

}  // namespace commands::transcript
