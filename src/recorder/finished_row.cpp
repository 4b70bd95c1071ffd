/*
 * Works out what a finished recording's row should hold from its clock readings and the audio left
 * on disk. finished_row touches no file itself: the caller passes in the kept audio, or none when
 * it is unknown.
 */
#include "recorder/finished_row.h"

#include "audio/wav/wav_writer.h"
#include "db/recording_files.h"

#include <cmath>

namespace recorder {

namespace fs = std::filesystem;
namespace files = db::recording_files;

std::optional<std::uint64_t> samples_on_disk(const fs::path& wav) {
  const auto d = audio::wav::read_wav(wav);
  if (!d.present) return std::nullopt;
  return d.samples;
}

// A missing file counts as zero samples, the same as an empty one.
bool holds_audio(const fs::path& wav) { return samples_on_disk(wav).value_or(0) > 0; }

KeptAudio kept_audio(const fs::path& folder) {
  return audio::wav::common_blocks(folder / files::kMixedAudioF32, folder / files::kMixedAudio);
}

KeptAudio mend_audio(const fs::path& folder) {
  return audio::wav::cut_to_common_blocks(folder / files::kMixedAudioF32, folder / files::kMixedAudio);
}

db::Database::Finish finished_row(const Ending& e, const std::optional<KeptAudio>& kept, const fs::path& audio_file,
                                  bool keep_audio_files) {
  using Span = core::time::Nanos::duration;
  db::Database::Finish f;
  f.visited_at = e.now;
  const auto audio_length =
      kept ? std::chrono::duration_cast<Span>(std::chrono::duration<double>(kept->seconds())) : Span::zero();
  if (e.stopped_at) {
    f.record_end = *e.stopped_at;
    // For example, a start at 10:00, a stop read as 11:05 and five minutes elapsed differ by an
    // hour, so the end becomes 10:05.
    if (e.start && e.elapsed) {
      const auto elapsed = std::chrono::duration_cast<Span>(*e.elapsed);
      // The system clock was set during the recording: it ends as long after its start as it ran.
      if (std::chrono::abs((*e.stopped_at - *e.start) - elapsed) > std::chrono::seconds(2))
        f.record_end = *e.start + elapsed;
    }
  } else {
    // Without a stop time the audio's length gives the end; if kept is absent too, that length is
    // zero and the end equals the start.
    f.record_end = e.start ? *e.start + audio_length : e.now;
  }
  if (!kept) {
    f.keep_path = true;
    return f;
  }
  // Whole seconds, rounded down: 59.9 seconds of audio is stored as 59.
  f.duration = static_cast<std::int64_t>(std::floor(kept->seconds()));
  if (keep_audio_files && !kept->empty()) f.audio_path = files::path_text(audio_file);
  return f;
}

}  // namespace recorder
