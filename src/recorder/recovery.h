// Rows for recordings that no stop finished: those a killed program left without an end, and
// folders whose rows were lost with a damaged database.
#pragma once

// At start-up, before retention, a row with a start and no end (a run that was killed) is finished:
// `recorder::mend_audio` cuts both WAV files to the same whole blocks (a file shorter than its
// header holds none), the row ends at its start plus the kept audio's length, which is its
// duration, it gets a "recovered" notice, and a warning is logged. Relisting a folder mends and
// measures its files the same way.

#include "core/app.h"
#include "db/database.h"
#include "runtime/runtime.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace recorder {

// Finishes the recordings that a previous run left without an end (the process was killed or
// crashed): both WAV files are cut to the whole blocks they share, with headers that describe
// them, and the row ends at its start plus the length kept, which is its duration; its audio path
// is set when that audio is kept and not empty (with `keep_audio_files` false its WAV files are
// removed). Each gets a "recovered" notice with the length kept and is logged at warning level;
// returns their ids.
runtime::Awaitable<std::vector<std::string>> finish_interrupted_recordings(core::AppHandle app,
                                                                           std::shared_ptr<db::Database> db,
                                                                           bool keep_audio_files);

// Gives every recording folder without a row (the database that listed it was lost or replaced, the
// folder came back from the trash) a row again, from what the folder holds: the start time of its
// id, its audio mended and measured as the recovery does, its transcript from "transcript.srt"
// (else "transcript.txt"), its title from the heading "# <title>" that "notes.md" begins with
// (else the usual title of its start) and its notes from the rest. With `keep_audio_files` false
// its audio path is none and its WAV files are removed, as the recovery does. Run at every start;
// a folder with a row costs only its name. Returns their ids.
runtime::Awaitable<std::vector<std::string>> relist_recording_folders(core::AppHandle app,
                                                                      std::shared_ptr<db::Database> db,
                                                                      bool keep_audio_files);

// A notes file as the page writes it: "# " and the recording's title, a blank line, then the
// notes. A file that does not begin so has no title, and all of it is the notes.
struct NotesFile {
  std::optional<std::string> title;
  std::string notes;
};
NotesFile read_notes_file(std::string_view text);

}  // namespace recorder
