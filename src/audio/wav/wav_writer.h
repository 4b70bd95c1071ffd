// A buffered WAV file writer for the two recording formats: 16-bit PCM with the plain 44-byte
// header and 32-bit float with the 68-byte extensible header. Both size fields are written as 0
// at creation and rewritten at every flush and at the close, so the file on disk is complete after
// each flush.
#pragma once

#include "core/error.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace audio::wav {

struct WavSpec {
  std::uint16_t channels = 1;
  std::uint32_t sample_rate = 48000;
  std::uint16_t bits_per_sample = 16;
  bool is_float = false;
};

// A mixed sample as stored: limited to [-1, 1] (NaN unchanged) for the float file, and that value
// times 32767 truncated toward zero (NaN gives 0) for the 16-bit file.
float clamp_sample(float x);
std::int16_t pcm16_sample(float clamped);
// Both stored forms of each of `in`: clamp_sample into `clamped`, pcm16_sample of that into `pcm`.
void stored_samples(std::span<const float> in, float* clamped, std::int16_t* pcm);

// The header bytes for `spec` with `data_bytes` of samples.
std::vector<std::uint8_t> wav_header(const WavSpec& spec, std::uint32_t data_bytes);

// One of this program's WAV files as its bytes stand, read without changing anything: the one
// reader of the format's header, which the mending below and the recorder's measures share.
struct WavOnDisk {
  // Something is at the path (a regular file, or anything that cannot be opened as one).
  bool present = false;
  // It ends before its header does (a killed program or a full disk can leave that).
  bool short_of_header = false;
  // Its header is whole and one of the two this program writes.
  bool ours = false;
  WavSpec spec;
  std::size_t header_bytes = 0;
  // The data size its header gives, and the whole samples after the header counted from its size
  // (a killed program leaves the header short of them); both 0 unless `ours`.
  std::uint64_t declared_bytes = 0;
  std::uint64_t samples = 0;
};
WavOnDisk read_wav(const std::filesystem::path& path);

// The mix's sample rate and the block in which the mixer writes both of a recording's files.
inline constexpr std::uint32_t kMixRate = 48000;
inline constexpr std::uint64_t kMixBlock = 960;

// The audio a recording's two WAV files keep: the whole blocks that both hold.
struct KeptAudio {
  // Whether either file is there at all.
  bool files = false;
  std::uint64_t samples = 0;
  double seconds() const { return static_cast<double>(samples) / kMixRate; }
  bool empty() const { return samples == 0; }
};

// What mending a WAV file's header found: the data bytes it describes now and before.
struct WavRepair {
  std::uint64_t data_bytes = 0;
  std::uint64_t declared_bytes = 0;
  std::uint64_t samples = 0;
  double seconds = 0;
  bool changed() const { return data_bytes != declared_bytes; }
};

// Rewrites the two size fields of one of this program's WAV files (either header) so that they
// describe every whole sample the file holds, as after a crash between two flushes; with
// `max_samples`, the file is first cut to at most that many samples. Throws core::Error when the
// file cannot be read or written or is not such a file.
WavRepair repair_wav_header(const std::filesystem::path& path, std::uint64_t max_samples = UINT64_MAX);

// The audio of a recording's two files as they stand, changing nothing (a save task still writing
// them is never disturbed): the whole blocks both hold. A file shorter than its header holds
// nothing; one that is not this program's is left out, as a missing one is.
KeptAudio common_blocks(const std::filesystem::path& f32, const std::filesystem::path& i16);
// The same after cutting both files to those blocks, each with a header that describes exactly
// them, so that the two never disagree (a full disk or a crash stops them at different points).
// Throws core::Error when a file cannot be read or written.
KeptAudio cut_to_common_blocks(const std::filesystem::path& f32, const std::filesystem::path& i16);

// A failure of a WAV file's system call: the text says which file and why, `code` is its errno
// (ENOSPC for a full disk).
class WavError : public core::Error {
 public:
  WavError(const std::string& text, int code) : core::Error(text), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

class WavWriter {
 public:
  // Largest data size whose RIFF size still fits 32 bits.
  static std::uint64_t max_data_bytes(const WavSpec& spec);

  // Creates or truncates the file and writes its header; throws core::Error. `data_limit` caps the
  // data size (defaults to what the header can describe).
  WavWriter(std::filesystem::path path, WavSpec spec, std::uint64_t data_limit = 0);
  ~WavWriter();
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  // Appends one sample. Returns false, after closing the file cleanly, when the sample would pass
  // the size limit; further writes are refused the same way. Throws core::Error on an I/O failure.
  bool write_f32(float v);
  bool write_i16(std::int16_t v);
  // Appends samples in order, as many single calls would, stopping the same way at the limit.
  bool write_f32(std::span<const float> v);
  bool write_i16(std::span<const std::int16_t> v);
  // From now on a full buffer waits, behind those before it, for write_held, up to `up_to` bytes
  // held (beyond which it is written at once): a writer that takes many blocks at a time writes
  // them with one system call instead of one per buffer, and the file receives the same bytes at
  // the same offsets.
  void hold_full_buffers(std::size_t up_to);
  // Writes the full buffers held; throws core::Error.
  void write_held();
  // Writes the buffer and rewrites both size fields; throws core::Error.
  void flush();
  // Flushes and closes; further calls do nothing. Throws core::Error (the file stays open, for
  // close_quietly).
  void close();
  // Closing for failure paths: when the remaining bytes cannot be written (a full disk), the file
  // is cut back to the whole samples that reached it and its header describes exactly those.
  void close_quietly() noexcept;
  // Writes the buffer, rewrites both size fields and has the file's data reach the disk
  // (fdatasync); a blocking call. Throws core::Error.
  void sync();
  // After a failed write: the buffered samples are dropped and the file is cut to the whole
  // samples that reached it, its header saying so; it stays open and later writes go on at its end.
  // Needs no new space. Throws core::Error.
  void keep_what_is_on_disk_and_go_on();
  // Cuts the open file to its first `samples` samples (when it holds more), header included.
  // Throws core::Error.
  void cut_to(std::uint64_t samples);
  // A second descriptor of the open file, which the caller closes: a sync on another thread
  // through it cannot meet a descriptor number this writer closed and the system gave out again.
  // -1 when the file is closed or no descriptor is left.
  int duplicate_descriptor() const;
  // Whether the file is still the one at its path: false once it was deleted or moved away
  // (writes then go to a file nobody can open).
  bool still_at_path() const;

  bool is_open() const { return fd_ >= 0; }
  bool full() const { return full_; }
  std::uint64_t data_bytes() const { return data_bytes_; }
  std::uint64_t samples() const;
  // The space left on the file's file system for an unprivileged writer, in bytes; none when it
  // cannot be read or the file is closed.
  std::optional<std::uint64_t> room() const;
  // The length of the samples written so far (after close_quietly: of those kept on disk).
  double seconds() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  bool append_samples(const std::uint8_t* p, std::size_t count, std::size_t size);
  // Writes the first `bytes` of the buffer.
  void write_buffer(std::size_t bytes);
  void keep_what_is_on_disk() noexcept;
  WavError failed(const char* what) const;
  void set_length(std::uint64_t data_bytes);

  std::filesystem::path path_;
  WavSpec spec_;
  int fd_ = -1;
  std::size_t header_len_ = 0;
  std::uint64_t limit_ = 0;
  std::uint64_t data_bytes_ = 0;
  // The data size the header on the file gives (the header is written with 0 at the start).
  std::uint64_t header_bytes_ = 0;
  // Bytes that reached the file (header included), so a failed write leaves a known length.
  std::uint64_t file_bytes_ = 0;
  bool full_ = false;
  // Full buffers held for write_held, then the buffer being filled, which starts at piece_start_.
  std::vector<std::uint8_t> buf_;
  std::size_t piece_start_ = 0;
  std::size_t hold_limit_ = 0;
};

}  // namespace audio::wav
