// A buffered WAV file writer for the two recording formats: 16-bit PCM with the plain 44-byte
// header and 32-bit float with the 68-byte extensible header. Both size fields are written as 0
// at creation and rewritten at every flush and at the close, so the file on disk is complete after
// each flush.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace audio::fsm {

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

// The header bytes for `spec` with `data_bytes` of samples.
std::vector<std::uint8_t> wav_header(const WavSpec& spec, std::uint32_t data_bytes);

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
  // Writes the buffer and rewrites both size fields; throws core::Error.
  void flush();
  // Flushes and closes; further calls do nothing. Throws core::Error.
  void close();
  // Closing that swallows errors, for failure paths.
  void close_quietly() noexcept;

  bool is_open() const { return fd_ >= 0; }
  bool full() const { return full_; }
  std::uint64_t data_bytes() const { return data_bytes_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  bool append(const void* p, std::size_t n);
  void write_buffer();

  std::filesystem::path path_;
  WavSpec spec_;
  int fd_ = -1;
  std::size_t header_len_ = 0;
  std::uint64_t limit_ = 0;
  std::uint64_t data_bytes_ = 0;
  bool full_ = false;
  std::vector<std::uint8_t> buf_;
};

}  // namespace audio::fsm
