// What finishing a recording writes into its row, decided from the audio its two WAV files hold on
// disk: the stop, the recovery of a recording whose program was killed, and the relisting of a
// folder whose row was lost all finish a row through `finished_row`.
#pragma once

// A finished row is decided by `recorder::finished_row` from the audio the files hold on disk (the
// whole blocks both share): its duration is that audio's length, never the time since the start
// (paused time and time the program could not run hold no audio); it has an audio path only when
// that audio is kept and not empty, and a recording whose files are gone or empty gets a "no_audio"
// notice. The stop's end is its time, or, when the system clock moved by more than 2 s meanwhile,
// its start plus its length on the monotonic clock. `check_recording_ready`, `audio_exist` and the
// library's audio discovery count the audio engine's files only when they hold a sample
// (`recorder::holds_audio`).

#include "audio/wav/wav_writer.h"
#include "core/time.h"
#include "db/database.h"
#include "runtime/runtime.h"

#include <cstdint>
#include <filesystem>
#include <optional>

namespace recorder {

// The audio a recording's two WAV files keep: the whole blocks that both hold (the format's
// reading and mending live in audio/wav).
using audio::wav::KeptAudio;

// The samples a WAV file of this program holds after its header, counted from the file's size (a
// killed program leaves the header short of them), changing nothing; 0 for a file shorter than its
// header or not such a file, none when nothing is there.
std::optional<std::uint64_t> samples_on_disk(const std::filesystem::path& wav);
// Whether the file holds at least one sample of audio.
bool holds_audio(const std::filesystem::path& wav);

// The audio of the recording in `folder` as its files stand, changing nothing: a save task that
// still writes them is never disturbed.
KeptAudio kept_audio(const std::filesystem::path& folder);
// The same after mending what a killed program left: both files are cut to the whole blocks they
// share, with headers that describe exactly those, so that they never disagree. A file shorter
// than its header holds nothing; one that is not this program's is left out, as a missing one is.
// Throws core::Error when a file cannot be read or written.
KeptAudio mend_audio(const std::filesystem::path& folder);

// How a recording ended, as far as it is known.
struct Ending {
  // The row's start.
  std::optional<core::time::Nanos> start;
  // A stop: its time on the system clock, and the recording's length on the monotonic clock
  // (which a change of the system clock does not bend). A recording finished later (recovered,
  // relisted) has neither and ends with its last audio.
  std::optional<core::time::Nanos> stopped_at;
  std::optional<runtime::Duration> elapsed;
  // The time of the finish: the visit time, and the end when nothing else gives one.
  core::time::Nanos now;
};

// The finished row's fields. The duration is the length of the audio kept (paused time and time
// the program could not run hold no audio), never the wall time. The end is the stop's time (its
// start plus its monotonic length when the system clock moved by more than 2 s meanwhile), else
// the start plus the audio kept. The audio path is that of `audio_file` when audio files are kept
// and the files keep audio; none when they keep nothing, are gone, or are not kept. `kept` none:
// the files could not be looked at, and the stored duration and path stay.
db::Database::Finish finished_row(const Ending& ending, const std::optional<KeptAudio>& kept,
                                  const std::filesystem::path& audio_file, bool keep_audio_files);

}  // namespace recorder
