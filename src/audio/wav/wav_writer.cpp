/*
 * Buffers audio samples into WAV files and mends or measures such files from the bytes they hold.
 * Samples are converted by stored_samples, then pass through append_samples into buf_ and through
 * write_buffer to the file; data_bytes_ counts what was accepted, file_bytes_ what reached the
 * file and header_bytes_ what the header declares. flush writes the buffer before the two size
 * fields, so the header does not promise samples the file lacks. After a failed write, the length
 * is worked out again from file_bytes_. The reading half trusts the file's size over its header,
 * and cut_to_common_blocks brings a pair of files to the same whole blocks.
 */
#include "audio/wav/wav_writer.h"

#include "audio/dsp/dsp.h"
#include "core/error.h"
#include "core/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>

namespace audio::wav {

namespace {

// The header counts toward the first buffer: after 44 header bytes, 4074 samples of 2 bytes fill
// it exactly.
constexpr std::size_t kBufferBytes = 8192;

void put16(std::vector<std::uint8_t>& v, std::uint16_t x) {
  v.push_back(x & 0xff);
  v.push_back(x >> 8);
}
void put32(std::vector<std::uint8_t>& v, std::uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back((x >> (8 * i)) & 0xff);
}
void put_tag(std::vector<std::uint8_t>& v, const char* t) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<std::uint8_t>(t[i]));
}

// Mono or stereo of up to 16 bits takes the plain header; 32-bit float takes the extensible one
// whatever its channels. parse_header applies the same test, so changing it makes files already
// written unreadable here.
bool extensible(const WavSpec& s) { return !(s.bits_per_sample <= 16 && s.channels <= 2); }

// 12 bytes of RIFF and WAVE, 8 + 16 or 8 + 40 of format chunk, and 8 of data chunk head give 44 or
// 68.
std::size_t header_size(const WavSpec& s) { return extensible(s) ? 68 : 44; }

// Reads errno, so it must be called straight after the failed call.
core::Error io_error(const std::filesystem::path& p, const char* what) {
  return core::Error(std::string(what) + " " + p.string() + ": " + std::strerror(errno));
}

}  // namespace

// Both comparisons are false for a NaN, which therefore passes through.
float clamp_sample(float x) {
  if (x < -1.0f) return -1.0f;
  if (x > 1.0f) return 1.0f;
  return x;
}

// Scaling by 32767 keeps the range symmetric: -1.0 gives -32767, and 0.5 gives 16383.5, stored as
// 16383. The two limits matter for input that was not clamped first, where the conversion to int
// could overflow.
std::int16_t pcm16_sample(float c) {
  if (std::isnan(c)) return 0;
  const float p = c * 32767.0f;
  if (p <= -32768.0f) return -32768;
  if (p >= 32767.0f) return 32767;
  // In range, the conversion drops the fraction (toward zero), as truncating first would.
  return static_cast<std::int16_t>(static_cast<int>(p));
}

// `clamped` and `pcm` must each have room for in.size() values. The plain loop at the end takes
// what the groups of eight leave, or the whole input without SSE2; the two paths must agree on
// each value.
void stored_samples(std::span<const float> in, float* clamped, std::int16_t* pcm) {
  std::size_t i = 0;
#if defined(__SSE2__)
  // Eight samples at a time with the same operations: a clamped value times 32767 lies within the
  // 16-bit range, so the truncating conversion needs no limit, and a NaN's lanes are set to 0.
  const __m128 one = _mm_set1_ps(1.0f), minus_one = _mm_set1_ps(-1.0f), scale = _mm_set1_ps(32767.0f);
  auto clamp4 = [&](__m128 v) { return dsp::clamp4(v, minus_one, one); };
  // The conversion turns a NaN into the lowest 32-bit integer, which packing would saturate to
  // -32768; the ordered-compare mask is zero in that lane and makes it 0, as pcm16_sample does.
  auto pcm4 = [&](__m128 c) {
    return _mm_and_si128(_mm_cvttps_epi32(_mm_mul_ps(c, scale)), _mm_castps_si128(_mm_cmpord_ps(c, c)));
  };
  for (; i + 8 <= in.size(); i += 8) {
    const __m128 a = clamp4(_mm_loadu_ps(in.data() + i)), b = clamp4(_mm_loadu_ps(in.data() + i + 4));
    _mm_storeu_ps(clamped + i, a);
    _mm_storeu_ps(clamped + i + 4, b);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pcm + i), _mm_packs_epi32(pcm4(a), pcm4(b)));
  }
#endif
  for (; i < in.size(); ++i) {
    clamped[i] = clamp_sample(in[i]);
    pcm[i] = pcm16_sample(clamped[i]);
  }
}

// `data_bytes` must not exceed max_data_bytes, or the RIFF size wraps. For 960 mono 16-bit samples
// at 48000 Hz the data size is 1920, the RIFF size 36 + 1920 = 1956, the block align 2 and the
// byte rate 96000.
std::vector<std::uint8_t> wav_header(const WavSpec& s, std::uint32_t data_bytes) {
  std::vector<std::uint8_t> h;
  h.reserve(68);
  const bool ext = extensible(s);
  const std::uint16_t block_align = s.channels * (s.bits_per_sample / 8);
  put_tag(h, "RIFF");
  put32(h, static_cast<std::uint32_t>(header_size(s) - 8) + data_bytes);
  put_tag(h, "WAVE");
  put_tag(h, "fmt ");
  put32(h, ext ? 40 : 16);
  put16(h, ext ? 0xFFFE : (s.is_float ? 3 : 1));
  put16(h, s.channels);
  put32(h, s.sample_rate);
  put32(h, s.sample_rate * block_align);
  put16(h, block_align);
  put16(h, s.bits_per_sample);
  if (ext) {
    put16(h, 22);
    put16(h, s.bits_per_sample);
    std::uint32_t mask = 0;
    // One speaker bit per channel from the lowest up: 1 channel gives 0x1, 2 give 0x3.
    for (unsigned c = 0; c < s.channels && c < 18; ++c) mask |= 1u << c;
    put32(h, mask);
    // KSDATAFORMAT_SUBTYPE_PCM (1) or _IEEE_FLOAT (3): xxxxxxxx-0000-0010-8000-00AA00389B71.
    put32(h, s.is_float ? 3 : 1);
    put16(h, 0x0000);
    put16(h, 0x0010);
    const std::uint8_t tail[8] = {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    for (auto b : tail) h.push_back(b);
  }
  put_tag(h, "data");
  put32(h, data_bytes);
  return h;
}

// The RIFF size also counts the header after its first 8 bytes, so that part is taken off, and the
// rest is rounded down to whole sample frames. Mono 16-bit: 4294967295 - 36 = 4294967259, rounded
// to 4294967258. The spec needs at least one channel and 8 bits, since `align` divides.
std::uint64_t WavWriter::max_data_bytes(const WavSpec& spec) {
  const std::uint64_t room = 0xFFFFFFFFull - (header_size(spec) - 8);
  const std::uint64_t align = spec.channels * (spec.bits_per_sample / 8);
  return room - room % align;
}

// The header only enters the buffer here: the file stays empty, and file_bytes_ 0, until the first
// write_buffer. The failure paths therefore have to handle a file without a whole header.
WavWriter::WavWriter(std::filesystem::path path, WavSpec spec, std::uint64_t data_limit)
    : path_(std::move(path)), spec_(spec) {
  limit_ = data_limit ? std::min(data_limit, max_data_bytes(spec)) : max_data_bytes(spec);
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, core::paths::kPrivateFileMode);
  if (fd_ < 0) throw failed("Failed to create");
  const auto h = wav_header(spec_, 0);
  header_len_ = h.size();
  buf_.reserve(kBufferBytes);
  buf_.assign(h.begin(), h.end());
}

// Errors are swallowed here, so a caller that must know whether the last samples were written
// calls close first.
WavWriter::~WavWriter() { close_quietly(); }

// `size` is the bytes of one sample and must match the spec. data_bytes_ never passes limit_, so
// the subtraction cannot wrap. With 10 bytes left and six 2-byte samples, five are stored, then
// the file is closed and the result is false. Reaching the limit exactly still returns true; the
// next sample is the one refused.
bool WavWriter::append_samples(const std::uint8_t* p, std::size_t count, std::size_t size) {
  if (fd_ < 0) return false;
  const std::size_t fit = static_cast<std::size_t>(std::min<std::uint64_t>(count, (limit_ - data_bytes_) / size));
  const std::size_t bytes = fit * size;
  // Whole samples into the buffer, which is written whenever it has no room for one more (or,
  // while full buffers are held, kept for write_held behind those before it).
  for (std::size_t off = 0; off < bytes;) {
    const std::size_t piece = buf_.size() - piece_start_;
    const std::size_t room = piece < kBufferBytes ? (kBufferBytes - piece) / size * size : 0;
    if (room == 0) {
      // Moving piece_start_ to the end starts an empty piece and leaves the earlier ones waiting.
      // With a hold limit of 20000, the buffer is held at 8192 and 16384 bytes and written whole
      // at 24576, so it can pass the limit by less than one piece.
      if (buf_.size() < hold_limit_)
        piece_start_ = buf_.size();
      else
        write_buffer(buf_.size());
      continue;
    }
    const std::size_t n = std::min(bytes - off, room);
    buf_.insert(buf_.end(), p + off, p + off + n);
    data_bytes_ += n;
    off += n;
  }
  if (fit < count) {
    // Set before the close, so full() tells the reason even if the close throws.
    full_ = true;
    close();
    return false;
  }
  return true;
}

bool WavWriter::write_f32(std::span<const float> v) {
  static_assert(std::endian::native == std::endian::little, "the samples are stored as the host lays them out");
  return append_samples(reinterpret_cast<const std::uint8_t*>(v.data()), v.size(), 4);
}

bool WavWriter::write_i16(std::span<const std::int16_t> v) {
  return append_samples(reinterpret_cast<const std::uint8_t*>(v.data()), v.size(), 2);
}

bool WavWriter::write_f32(float v) { return write_f32(std::span<const float>(&v, 1)); }

bool WavWriter::write_i16(std::int16_t v) { return write_i16(std::span<const std::int16_t>(&v, 1)); }

// Writes at the descriptor's own offset, which the pwrite calls on the header do not move. If 5000
// of 8192 bytes go out before the disk is full, file_bytes_ grows by 5000 and the other 3192 stay
// at the front of the buffer.
void WavWriter::write_buffer(std::size_t bytes) {
  std::size_t off = 0;
  // What was written leaves the buffer, so that a later attempt after a failure sends only the rest.
  auto drop_written = [&] {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(off));
    // The piece being filled moves forward with the erased bytes; 0 means nothing is held before
    // it.
    piece_start_ = piece_start_ > off ? piece_start_ - off : 0;
  };
  while (off < bytes) {
    const auto n = ::write(fd_, buf_.data() + off, bytes - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept across the erase because failed builds its error from errno.
      const int err = errno;
      drop_written();
      errno = err;
      throw failed("Failed to write");
    }
    off += static_cast<std::size_t>(n);
    file_bytes_ += static_cast<std::uint64_t>(n);
  }
  drop_written();
}

void WavWriter::hold_full_buffers(std::size_t up_to) { hold_limit_ = up_to; }

// Leaves the piece being filled in the buffer and the size fields as they were; flush brings both
// up to date.
void WavWriter::write_held() {
  if (fd_ >= 0 && piece_start_ > 0) write_buffer(piece_start_);
}

// The buffer goes first: on a new file it carries the header itself, and if writing it throws, the
// old sizes stay valid for what the file held.
void WavWriter::flush() {
  if (fd_ < 0) return;
  write_buffer(buf_.size());
  // Sizes already on the file are not written again (a close after a sync writes nothing).
  if (header_bytes_ == data_bytes_) return;
  const auto h = wav_header(spec_, static_cast<std::uint32_t>(data_bytes_));
  // Two size fields: the RIFF size at offset 4 and the data size in the last 4 header bytes.
  if (::pwrite(fd_, h.data() + 4, 4, 4) != 4 || ::pwrite(fd_, h.data() + header_len_ - 4, 4, static_cast<off_t>(header_len_ - 4)) != 4)
    throw failed("Failed to update header of");
  // Set only after both fields are written, so a failed update is tried again at the next flush.
  header_bytes_ = data_bytes_;
}

void WavWriter::close() {
  if (fd_ < 0) return;
  flush();
  // fd_ becomes -1 before the result is looked at: a descriptor must not be closed twice, even
  // when closing reports an error. A throw from flush, in contrast, leaves the file open.
  if (::close(std::exchange(fd_, -1)) != 0) throw failed("Failed to close");
}

WavError WavWriter::failed(const char* what) const {
  // errno is copied first, since building the text may change it.
  const int code = errno;
  return WavError(std::string(what) + " " + path_.string() + ": " + std::strerror(code), code);
}

void WavWriter::sync() {
  if (fd_ < 0) return;
  flush();
  if (::fdatasync(fd_) != 0) throw failed("Failed to sync");
}

// The file becomes its header and `data_bytes` of samples, with the next write at its end.
void WavWriter::set_length(std::uint64_t data_bytes) {
  const auto length = static_cast<off_t>(header_len_ + data_bytes);
  // Truncating does not move the write offset, so without the seek the next write would leave a
  // gap of zeros. Callers empty buf_ beforehand, because data_bytes_ is set to count the file's
  // samples alone.
  if (::ftruncate(fd_, length) != 0 || ::lseek(fd_, length, SEEK_SET) != length) throw failed("Failed to cut");
  data_bytes_ = data_bytes;
  file_bytes_ = header_len_ + data_bytes;
  const auto h = wav_header(spec_, static_cast<std::uint32_t>(data_bytes));
  if (::pwrite(fd_, h.data() + 4, 4, 4) != 4 ||
      ::pwrite(fd_, h.data() + header_len_ - 4, 4, static_cast<off_t>(header_len_ - 4)) != 4)
    throw failed("Failed to update header of");
  header_bytes_ = data_bytes;
}

void WavWriter::keep_what_is_on_disk_and_go_on() {
  if (fd_ < 0) return;
  buf_.clear();
  piece_start_ = 0;
  if (file_bytes_ < header_len_) {
    // Not even the header reached the file: it starts again empty, its header the next write's
    // first bytes.
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) throw failed("Failed to cut");
    file_bytes_ = data_bytes_ = header_bytes_ = 0;
    const auto h = wav_header(spec_, 0);
    buf_.assign(h.begin(), h.end());
    return;
  }
  const std::uint64_t align = spec_.channels * (spec_.bits_per_sample / 8);
  const std::uint64_t on_disk = file_bytes_ - header_len_;
  // A write can stop inside a sample: with 5001 bytes in a mono 16-bit file, 4957 follow the
  // header and 4956 are kept, which is 2478 samples.
  set_length(std::min(on_disk - on_disk % align, data_bytes_));
}

// `samples` counts one per channel. The samples to keep must already be in the file, as after
// flush or keep_what_is_on_disk_and_go_on, because the buffer is dropped whole. Nothing happens
// when the file holds no more than that or its header is not yet written.
void WavWriter::cut_to(std::uint64_t samples) {
  if (fd_ < 0) return;
  const std::uint64_t bytes = samples * spec_.channels * (spec_.bits_per_sample / 8);
  if (file_bytes_ < header_len_ || bytes >= data_bytes_) return;
  buf_.clear();
  piece_start_ = 0;
  set_length(bytes);
}

// The copy refers to the same open file, so a sync through it covers what was written to the file
// but not what is still in buf_.
int WavWriter::duplicate_descriptor() const { return fd_ < 0 ? -1 : ::fcntl(fd_, F_DUPFD_CLOEXEC, 0); }

// Answers true when in doubt: a closed file or an error other than a missing path does not count
// as moved. Device and inode are compared because another file may have taken the same path.
bool WavWriter::still_at_path() const {
  if (fd_ < 0) return true;
  struct stat open_file = {};
  struct stat at_path = {};
  if (::fstat(fd_, &open_file) != 0) return true;
  if (open_file.st_nlink == 0) return false;
  if (::stat(path_.c_str(), &at_path) != 0) return errno != ENOENT && errno != ENOTDIR;
  return open_file.st_dev == at_path.st_dev && open_file.st_ino == at_path.st_ino;
}

std::optional<std::uint64_t> WavWriter::room() const {
  struct statvfs fs = {};
  if (fd_ < 0 || ::fstatvfs(fd_, &fs) != 0) return std::nullopt;
  // Blocks are counted in units of f_frsize: 256 free blocks of 4096 bytes are 1048576 bytes.
  return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
}

// Includes samples still in the buffer.
std::uint64_t WavWriter::samples() const { return data_bytes_ / (spec_.channels * (spec_.bits_per_sample / 8)); }

void WavWriter::close_quietly() noexcept {
  try {
    close();
  } catch (...) {
    // Does nothing if only the final ::close failed, as fd_ is already -1 then.
    keep_what_is_on_disk();
  }
}

// After a failed write: the samples still buffered are lost; the file is cut to the whole samples
// it holds and both size fields say so. Rewriting bytes inside the file needs no new space, so
// this works on a full disk.
void WavWriter::keep_what_is_on_disk() noexcept {
  if (fd_ < 0) return;
  const std::uint64_t align = spec_.channels * (spec_.bits_per_sample / 8);
  std::uint64_t kept = file_bytes_ > header_len_ ? file_bytes_ - header_len_ : 0;
  kept = std::min(kept - kept % align, data_bytes_);
  buf_.clear();
  piece_start_ = 0;
  const auto h = wav_header(spec_, static_cast<std::uint32_t>(kept));
  // A partial header cannot be patched in place, so it is written whole from offset 0; `kept` is 0
  // in this case.
  if (file_bytes_ < header_len_) {
    (void)::pwrite(fd_, h.data(), h.size(), 0);
  } else {
    (void)::pwrite(fd_, h.data() + 4, 4, 4);
    (void)::pwrite(fd_, h.data() + header_len_ - 4, 4, static_cast<off_t>(header_len_ - 4));
  }
  (void)::ftruncate(fd_, static_cast<off_t>(header_len_ + kept));
  data_bytes_ = kept;
  ::close(std::exchange(fd_, -1));
}

double WavWriter::seconds() const {
  const double per_second = static_cast<double>(spec_.sample_rate) * spec_.channels * (spec_.bits_per_sample / 8);
  return static_cast<double>(data_bytes_) / per_second;
}

namespace {

std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t get32(const std::uint8_t* p) {
  // The top byte is widened first because shifting a value of 128 or more by 24 would overflow an
  // int.
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Closes the descriptor on each way out, exceptions included. It must not be copied, or the same
// number would be closed twice.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The header in the first `got` bytes `h` of a file of `size` bytes.
WavOnDisk parse_header(const std::uint8_t* h, std::size_t got, std::uint64_t size) {
  WavOnDisk d;
  d.present = true;
  d.short_of_header = size < 44;
  if (got < 44 || std::memcmp(h, "RIFF", 4) != 0 || std::memcmp(h + 8, "WAVEfmt ", 8) != 0) return d;
  const std::uint32_t fmt_len = get32(h + 16);
  if (fmt_len != 16 && fmt_len != 40) return d;
  // The format chunk's content starts at byte 20 and the data chunk's head takes 8: 20 + 16 + 8 =
  // 44, or 20 + 40 + 8 = 68.
  d.header_bytes = 20 + fmt_len + 8;
  d.short_of_header = size < d.header_bytes;
  if (got < d.header_bytes || std::memcmp(h + d.header_bytes - 8, "data", 4) != 0) return d;
  d.spec.channels = get16(h + 22);
  d.spec.sample_rate = get32(h + 24);
  d.spec.bits_per_sample = get16(h + 34);
  const std::uint16_t tag = get16(h + 20);
  d.spec.is_float = tag == 3 || (tag == 0xFFFE && get32(h + 44) == 3);
  const std::uint64_t align = d.spec.channels * (d.spec.bits_per_sample / 8);
  // The zero checks protect the divisions below and in the callers; the last one rejects a header
  // form that wav_header would not choose for this spec, since a repair rewrites fields at that
  // form's offsets.
  if (align == 0 || d.spec.sample_rate == 0 || extensible(d.spec) != (fmt_len == 40)) return d;
  d.ours = true;
  d.declared_bytes = get32(h + d.header_bytes - 4);
  const std::uint64_t data = size > d.header_bytes ? size - d.header_bytes : 0;
  // Counted from the file's size, not the declared one: a mono 16-bit file of 1964 bytes whose
  // header still says 0 holds 1920 / 2 = 960 samples.
  d.samples = std::min(data - data % align, WavWriter::max_data_bytes(d.spec)) / align;
  return d;
}

WavOnDisk read_open(int fd, std::uint64_t size) {
  std::uint8_t h[68];
  const auto got = ::pread(fd, h, sizeof h, 0);
  if (got < 0) {
    WavOnDisk d;
    d.present = true;
    return d;
  }
  return parse_header(h, static_cast<std::size_t>(got), size);
}

}  // namespace

WavOnDisk read_wav(const std::filesystem::path& path) {
  std::size_t size = 0;
  const int fd = core::paths::open_regular(path, O_RDONLY, size);
  // Only a missing file counts as absent. Another failure gives `present` without `ours` or
  // `short_of_header`, which measure_pair leaves out of the common length.
  if (fd == -1 && errno == ENOENT) return {};
  if (fd < 0) {
    WavOnDisk d;
    d.present = true;
    return d;
  }
  const Fd f{fd};
  return read_open(f.fd, size);
}

// For a mono 16-bit file with 100001 bytes after its header, 50000 samples are found and the odd
// byte is cut. With `max_samples` 48960, the file keeps 97920 data bytes.
WavRepair repair_wav_header(const std::filesystem::path& path, std::uint64_t max_samples) {
  Fd f{::open(path.c_str(), O_RDWR | O_CLOEXEC)};
  if (f.fd < 0) throw io_error(path, "Failed to open");
  struct stat st{};
  if (::fstat(f.fd, &st) != 0) throw io_error(path, "Failed to read");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const auto d = read_open(f.fd, size);
  if (!d.ours) throw core::Error("Not a WAV file of this program: " + path.string());
  const std::size_t header_len = d.header_bytes;
  const std::uint64_t align = d.spec.channels * (d.spec.bits_per_sample / 8);
  std::uint64_t present = std::min(d.samples, max_samples) * align;
  if (size > header_len + present && ::ftruncate(f.fd, static_cast<off_t>(header_len + present)) != 0)
    throw io_error(path, "Failed to cut");
  WavRepair r;
  r.declared_bytes = d.declared_bytes;
  r.data_bytes = present;
  r.seconds = static_cast<double>(present) / (static_cast<double>(d.spec.sample_rate) * static_cast<double>(align));
  r.samples = present / align;
  std::uint8_t riff[4];
  // changed() compares only the data size, so the RIFF size is checked by itself; a file with both
  // right gets no header write.
  const bool riff_ok = ::pread(f.fd, riff, 4, 4) == 4 && get32(riff) == header_len - 8 + present;
  if (r.changed() || !riff_ok) {
    const auto fixed = wav_header(d.spec, static_cast<std::uint32_t>(present));
    if (::pwrite(f.fd, fixed.data() + 4, 4, 4) != 4 ||
        ::pwrite(f.fd, fixed.data() + header_len - 4, 4, static_cast<off_t>(header_len - 4)) != 4)
      throw io_error(path, "Failed to update header of");
    if (::fsync(f.fd) != 0) throw io_error(path, "Failed to update header of");
  }
  return r;
}

namespace {

// 2500 samples give 1920, two blocks of 960.
std::uint64_t whole_blocks(std::uint64_t samples) { return samples - samples % kMixBlock; }

// The two files' common whole blocks as they stand, and the files of this program among them.
KeptAudio measure_pair(const std::filesystem::path& f32, const std::filesystem::path& i16,
                       std::vector<std::filesystem::path>* ours) {
  KeptAudio k;
  // Empty differs from 0: a file cut short of its header brings the common length to 0, while a
  // missing or foreign one has no say. Files of 5000 and 4700 samples give 3840; 5000 alone gives
  // 4800.
  std::optional<std::uint64_t> common;
  for (const auto* p : {&f32, &i16}) {
    const auto d = read_wav(*p);
    if (!d.present) continue;
    k.files = true;
    // A whole header of this program's holds its samples; a file cut short of its header holds
    // nothing; anything else is not this program's file and is left out, as a missing one is.
    if (d.ours) {
      // Files short of their header are not listed, since repair_wav_header throws on them.
      if (ours) ours->push_back(*p);
    } else if (!d.short_of_header) {
      continue;
    }
    const std::uint64_t n = d.samples;
    common = std::min(common.value_or(n), n);
  }
  k.samples = whole_blocks(common.value_or(0));
  return k;
}

}  // namespace

KeptAudio common_blocks(const std::filesystem::path& f32, const std::filesystem::path& i16) {
  return measure_pair(f32, i16, nullptr);
}

KeptAudio cut_to_common_blocks(const std::filesystem::path& f32, const std::filesystem::path& i16) {
  std::vector<std::filesystem::path> ours;
  const auto k = measure_pair(f32, i16, &ours);
  // Both files were measured before either is cut. If the second repair throws, the first is
  // already shortened, but a new call finds the same common length and can finish.
  for (const auto& p : ours) repair_wav_header(p, k.samples);
  return k;
}

}  // namespace audio::wav
