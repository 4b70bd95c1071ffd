#include "recorder/finished_row.h"

#include "audio/wav/wav_writer.h"
#include "core/paths.h"
#include "db/recording_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace recorder {

namespace fs = std::filesystem;
namespace files = db::recording_files;

namespace {

// The shortest header of this program's two formats (16-bit PCM); the float one has 68 bytes.
constexpr std::size_t kShortestHeader = 44;

std::uint32_t get32(const unsigned char* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint16_t get16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

std::uint64_t whole_blocks(std::uint64_t samples) { return samples - samples % kBlockSamples; }

// A file as its bytes stand: whether it is there, whether it begins with a header of this program
// (a killed program can leave a file shorter than one), and the whole samples after that header.
struct OnDisk {
  bool present = false;
  bool short_of_header = false;
  bool ours = false;
  std::uint64_t samples = 0;
};

OnDisk read_on_disk(const fs::path& wav) {
  OnDisk d;
  std::size_t size = 0;
  const int fd = core::paths::open_regular(wav, O_RDONLY, size);
  if (fd == -1 && errno == ENOENT) return d;
  d.present = true;
  if (fd < 0) return d;
  unsigned char h[kShortestHeader];
  const auto got = ::pread(fd, h, sizeof h, 0);
  ::close(fd);
  if (got >= 0 && static_cast<std::size_t>(got) < sizeof h) d.short_of_header = true;
  if (got != static_cast<ssize_t>(sizeof h) || std::memcmp(h, "RIFF", 4) != 0 || std::memcmp(h + 8, "WAVEfmt ", 8) != 0)
    return d;
  const std::uint32_t fmt_len = get32(h + 16);
  const std::uint64_t align = std::uint64_t(get16(h + 22)) * (get16(h + 34) / 8);
  if ((fmt_len != 16 && fmt_len != 40) || align == 0) return d;
  const std::size_t header = 20 + fmt_len + 8;
  d.ours = true;
  d.short_of_header = size < header;
  d.samples = size > header ? (size - header) / align : 0;
  return d;
}

}  // namespace

std::optional<std::uint64_t> samples_on_disk(const fs::path& wav) {
  const auto d = read_on_disk(wav);
  if (!d.present) return std::nullopt;
  return d.samples;
}

bool holds_audio(const fs::path& wav) { return samples_on_disk(wav).value_or(0) > 0; }

KeptAudio kept_audio(const fs::path& folder) {
  KeptAudio k;
  std::optional<std::uint64_t> common;
  for (const char* name : {files::kMixedAudioF32, files::kMixedAudio}) {
    const auto n = samples_on_disk(folder / name);
    if (!n) continue;
    k.files = true;
    common = std::min(common.value_or(*n), *n);
  }
  k.samples = whole_blocks(common.value_or(0));
  return k;
}

KeptAudio mend_audio(const fs::path& folder) {
  KeptAudio k;
  std::vector<fs::path> ours;
  std::optional<std::uint64_t> common;
  for (const char* name : {files::kMixedAudioF32, files::kMixedAudio}) {
    const auto path = folder / name;
    const auto d = read_on_disk(path);
    if (!d.present) continue;
    k.files = true;
    std::uint64_t n = 0;
    if (d.ours && !d.short_of_header) {
      n = audio::wav::repair_wav_header(path).samples;
      ours.push_back(path);
    } else if (!d.short_of_header) {
      continue;  // not this program's file: left out, as a missing one is
    }
    common = std::min(common.value_or(n), n);
  }
  k.samples = whole_blocks(common.value_or(0));
  for (const auto& p : ours) audio::wav::repair_wav_header(p, k.samples);
  return k;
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
    if (e.start && e.elapsed) {
      const auto elapsed = std::chrono::duration_cast<Span>(*e.elapsed);
      // The system clock was set during the recording: it ends as long after its start as it ran.
      if (std::chrono::abs((*e.stopped_at - *e.start) - elapsed) > std::chrono::seconds(2))
        f.record_end = *e.start + elapsed;
    }
  } else {
    f.record_end = e.start ? *e.start + audio_length : e.now;
  }
  if (!kept) {
    f.keep_path = true;
    return f;
  }
  f.duration = static_cast<std::int64_t>(std::floor(kept->seconds()));
  if (keep_audio_files && !kept->empty()) f.audio_path = files::path_text(audio_file);
  return f;
}

}  // namespace recorder
