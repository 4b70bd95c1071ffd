// What a recording's view must say about how its audio ended when that was not a plain stop: its
// saving failed part way (a full disk), the program ended during it and it was finished at the
// next start, or its files kept no audio at all (removed during the recording, or stopped before
// its first write). One row per recording in "recording_notices", removed with the recording.
#pragma once

#include "core/json.h"
#include "db/database.h"

#include <optional>
#include <string>

namespace db {

struct RecordingNotice {
  // "save_failed", "recovered" or "no_audio".
  std::string kind;
  // Why saving failed; none for a recovered recording.
  std::optional<std::string> error;
  // The length of the audio the files hold.
  double kept_seconds = 0;
  // How long the recording ran, when known (a save failure keeps less than that).
  std::optional<double> recorded_seconds;

  core::json to_json() const;
};

inline constexpr const char* kNoticeSaveFailed = "save_failed";
inline constexpr const char* kNoticeRecovered = "recovered";
inline constexpr const char* kNoticeNoAudio = "no_audio";

// Stores the notice of `id`, replacing an earlier one; nothing when the recording has no row.
runtime::Awaitable<void> set_recording_notice(Database& db, std::string id, RecordingNotice n);
runtime::Awaitable<std::optional<RecordingNotice>> get_recording_notice(Database& db, std::string id);

}  // namespace db
