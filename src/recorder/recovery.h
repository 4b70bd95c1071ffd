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
#include <string>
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

// Gives every recording folder without a row (the database that listed it was lost) a row again,
// from what the folder holds: the start time of its id, its audio mended and measured as the
// recovery does, "transcript.srt" (else "transcript.txt") and "notes.md"; the title is the usual
// one of its start. Returns their ids.
runtime::Awaitable<std::vector<std::string>> relist_recording_folders(core::AppHandle app,
                                                                      std::shared_ptr<db::Database> db);

}  // namespace recorder
