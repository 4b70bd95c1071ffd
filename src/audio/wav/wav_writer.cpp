#include "audio/wav/wav_writer.h"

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

bool extensible(const WavSpec& s) { return !(s.bits_per_sample <= 16 && s.channels <= 2); }

std::size_t header_size(const WavSpec& s) { return extensible(s) ? 68 : 44; }

core::Error io_error(const std::filesystem::path& p, const char* what) {
  return core::Error(std::string(what) + " " + p.string() + ": " + std::strerror(errno));
}

}  // namespace

float clamp_sample(float x) {
  if (x < -1.0f) return -1.0f;
  if (x > 1.0f) return 1.0f;
  return x;
}

std::int16_t pcm16_sample(float c) {
  if (std::isnan(c)) return 0;
  const float p = c * 32767.0f;
  if (p <= -32768.0f) return -32768;
  if (p >= 32767.0f) return 32767;
  // In range, the conversion drops the fraction (toward zero), as truncating first would.
  return static_cast<std::int16_t>(static_cast<int>(p));
}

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

std::uint64_t WavWriter::max_data_bytes(const WavSpec& spec) {
  const std::uint64_t room = 0xFFFFFFFFull - (header_size(spec) - 8);
  const std::uint64_t align = spec.channels * (spec.bits_per_sample / 8);
  return room - room % align;
}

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

WavWriter::~WavWriter() { close_quietly(); }

bool WavWriter::append_samples(const std::uint8_t* p, std::size_t count, std::size_t size) {
  if (fd_ < 0) return false;
  const std::size_t fit = static_cast<std::size_t>(std::min<std::uint64_t>(count, (limit_ - data_bytes_) / size));
  const std::size_t bytes = fit * size;
  // Whole samples into the buffer, which is written whenever it has no room for one more.
  for (std::size_t off = 0; off < bytes;) {
    const std::size_t room = buf_.size() < kBufferBytes ? (kBufferBytes - buf_.size()) / size * size : 0;
    if (room == 0) {
      write_buffer();
      continue;
    }
    const std::size_t n = std::min(bytes - off, room);
    buf_.insert(buf_.end(), p + off, p + off + n);
    data_bytes_ += n;
    off += n;
  }
  if (fit < count) {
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

void WavWriter::write_buffer() {
  std::size_t off = 0;
  while (off < buf_.size()) {
    const auto n = ::write(fd_, buf_.data() + off, buf_.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      // What was written stays written: a later attempt sends only the rest.
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(off));
      errno = err;
      throw failed("Failed to write");
    }
    off += static_cast<std::size_t>(n);
    file_bytes_ += static_cast<std::uint64_t>(n);
  }
  buf_.clear();
}

void WavWriter::flush() {
  if (fd_ < 0) return;
  write_buffer();
  // Sizes already on the file are not written again (a close after a sync writes nothing).
  if (header_bytes_ == data_bytes_) return;
  const auto h = wav_header(spec_, static_cast<std::uint32_t>(data_bytes_));
  // Two size fields: the RIFF size at offset 4 and the data size in the last 4 header bytes.
  if (::pwrite(fd_, h.data() + 4, 4, 4) != 4 || ::pwrite(fd_, h.data() + header_len_ - 4, 4, static_cast<off_t>(header_len_ - 4)) != 4)
    throw failed("Failed to update header of");
  header_bytes_ = data_bytes_;
}

void WavWriter::close() {
  if (fd_ < 0) return;
  flush();
  if (::close(std::exchange(fd_, -1)) != 0) throw failed("Failed to close");
}

WavError WavWriter::failed(const char* what) const {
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
  set_length(std::min(on_disk - on_disk % align, data_bytes_));
}

void WavWriter::cut_to(std::uint64_t samples) {
  if (fd_ < 0) return;
  const std::uint64_t bytes = samples * spec_.channels * (spec_.bits_per_sample / 8);
  if (file_bytes_ < header_len_ || bytes >= data_bytes_) return;
  buf_.clear();
  set_length(bytes);
}

int WavWriter::duplicate_descriptor() const { return fd_ < 0 ? -1 : ::fcntl(fd_, F_DUPFD_CLOEXEC, 0); }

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
  return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
}

std::uint64_t WavWriter::samples() const { return data_bytes_ / (spec_.channels * (spec_.bits_per_sample / 8)); }

void WavWriter::close_quietly() noexcept {
  try {
    close();
  } catch (...) {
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
  const auto h = wav_header(spec_, static_cast<std::uint32_t>(kept));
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
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

WavRepair repair_wav_header(const std::filesystem::path& path, std::uint64_t max_samples) {
  Fd f{::open(path.c_str(), O_RDWR | O_CLOEXEC)};
  if (f.fd < 0) throw io_error(path, "Failed to open");
  std::uint8_t h[68];
  const auto got = ::pread(f.fd, h, sizeof h, 0);
  if (got < 0) throw io_error(path, "Failed to read");
  auto bad = [&] { return core::Error("Not a WAV file of this program: " + path.string()); };
  if (got < 44 || std::memcmp(h, "RIFF", 4) != 0 || std::memcmp(h + 8, "WAVEfmt ", 8) != 0) throw bad();
  const std::uint32_t fmt_len = get32(h + 16);
  if (fmt_len != 16 && fmt_len != 40) throw bad();
  const std::size_t header_len = 20 + fmt_len + 8;
  if (static_cast<std::size_t>(got) < header_len || std::memcmp(h + header_len - 8, "data", 4) != 0) throw bad();
  WavSpec spec;
  spec.channels = get16(h + 22);
  spec.sample_rate = get32(h + 24);
  spec.bits_per_sample = get16(h + 34);
  const std::uint16_t tag = get16(h + 20);
  spec.is_float = tag == 3 || (tag == 0xFFFE && get32(h + 44) == 3);
  const std::uint64_t align = spec.channels * (spec.bits_per_sample / 8);
  if (align == 0 || spec.sample_rate == 0 || extensible(spec) != (fmt_len == 40)) throw bad();
  struct stat st{};
  if (::fstat(f.fd, &st) != 0) throw io_error(path, "Failed to read");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t present = size > header_len ? size - header_len : 0;
  present = std::min(present - present % align, WavWriter::max_data_bytes(spec));
  if (max_samples < present / align) present = max_samples * align;
  if (size > header_len + present && ::ftruncate(f.fd, static_cast<off_t>(header_len + present)) != 0)
    throw io_error(path, "Failed to cut");
  WavRepair r;
  r.declared_bytes = get32(h + header_len - 4);
  r.data_bytes = present;
  r.seconds = static_cast<double>(present) / (static_cast<double>(spec.sample_rate) * static_cast<double>(align));
  r.samples = present / align;
  if (r.changed() || get32(h + 4) != header_len - 8 + present) {
    const auto fixed = wav_header(spec, static_cast<std::uint32_t>(present));
    if (::pwrite(f.fd, fixed.data() + 4, 4, 4) != 4 ||
        ::pwrite(f.fd, fixed.data() + header_len - 4, 4, static_cast<off_t>(header_len - 4)) != 4)
      throw io_error(path, "Failed to update header of");
    if (::fsync(f.fd) != 0) throw io_error(path, "Failed to update header of");
  }
  return r;
}

std::optional<double> cut_to_common_blocks(const std::filesystem::path& f32, const std::filesystem::path& i16,
                                           std::uint64_t block) {
  std::vector<std::filesystem::path> present;
  for (const auto* p : {&f32, &i16}) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(*p, ec)) present.push_back(*p);
  }
  if (present.empty()) return std::nullopt;
  std::uint64_t common = UINT64_MAX;
  for (const auto& p : present) common = std::min(common, repair_wav_header(p).samples);
  common -= common % block;
  double seconds = 0;
  for (const auto& p : present) seconds = repair_wav_header(p, common).seconds;
  return seconds;
}

}  // namespace audio::wav
