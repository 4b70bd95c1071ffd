// The two recording WAV formats byte for byte, read back by sox, also after a crash.
#include "audio/wav/wav_writer.h"
#include "core/error.h"
#include "support/test_app.h"

#include <gtest/gtest.h>

#include <tuple>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <span>
#include <cstdio>
#include <fstream>

using namespace audio::wav;

namespace {

const WavSpec kPcm16{1, 48000, 16, false};
const WavSpec kFloat{1, 48000, 32, true};

std::vector<std::uint8_t> read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string run(const std::string& cmd) {
  std::array<char, 256> buf{};
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  while (f && fgets(buf.data(), buf.size(), f)) out += buf.data();
  if (f) pclose(f);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// sox warns on stderr that an extensible float header has no second extension size; it is its own
// quirk and the format is the standard one, so only stdout is compared.
std::string soxi(const char* flag, const std::filesystem::path& p) { return run(std::string("soxi ") + flag + " '" + p.string() + "' 2>/dev/null"); }

// Writes `blocks` blocks of 960 samples the way the save task does, flushing every 32.
void write_blocks(WavWriter& f32, WavWriter& i16, int blocks, float v) {
  for (int b = 1; b <= blocks; ++b) {
    for (int i = 0; i < 960; ++i) {
      const float c = clamp_sample(v);
      f32.write_f32(c);
      i16.write_i16(pcm16_sample(c));
    }
    if (b % 32 == 0) {
      f32.flush();
      i16.flush();
    }
  }
}

}  // namespace

TEST(WavHeader, GoldenBytes) {
  const std::vector<std::uint8_t> pcm = {'R', 'I', 'F', 'F', 36 + 4, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                         16, 0, 0, 0, 1, 0, 1, 0, 0x80, 0xBB, 0, 0, 0x00, 0x77, 0x01, 0,
                                         2, 0, 16, 0, 'd', 'a', 't', 'a', 4, 0, 0, 0};
  EXPECT_EQ(wav_header(kPcm16, 4), pcm);
  const std::vector<std::uint8_t> flt = {
      'R', 'I', 'F', 'F', 60, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 40, 0, 0, 0, 0xFE, 0xFF, 1, 0,
      0x80, 0xBB, 0, 0, 0x00, 0xEE, 0x02, 0, 4, 0, 32, 0, 22, 0, 32, 0, 1, 0, 0, 0,
      0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71,
      'd', 'a', 't', 'a', 0, 0, 0, 0};
  EXPECT_EQ(wav_header(kFloat, 0), flt);
}

TEST(WavSample, StoredValues) {
  struct Case {
    float in;
    float clamped;
    std::int16_t pcm;
  };
  for (auto c : {Case{1.0f, 1.0f, 32767}, Case{-1.0f, -1.0f, -32767}, Case{0.5f, 0.5f, 16383}, Case{-0.5f, -0.5f, -16383},
                 Case{0.999f, 0.999f, 32734}, Case{1.7f, 1.0f, 32767}, Case{-3.0f, -1.0f, -32767}}) {
    EXPECT_EQ(clamp_sample(c.in), c.clamped) << c.in;
    EXPECT_EQ(pcm16_sample(clamp_sample(c.in)), c.pcm) << c.in;
  }
  EXPECT_TRUE(std::isnan(clamp_sample(NAN)));
  EXPECT_EQ(pcm16_sample(NAN), 0);
}

// A block's stored forms, made eight samples at a time, are those of each sample on its own, bit
// for bit: NaN, signed zeros, infinities and the values next to full scale, in the vector part and
// in the tail.
TEST(WavSample, BlockFormsEqualEachSamplesOwn) {
  const float inf = INFINITY;
  const std::vector<float> in = {1.0f,   -1.0f,        0.5f,        -0.5f, NAN,        -0.0f, 0.0f,        inf,
                                 -inf,   0.99999994f, -0.99999994f, 1.0000001f, -1.0000001f, 1e30f, -1e-40f, 0.999f,
                                 -NAN,   0.3f,         -0.7f};
  std::vector<float> clamped(in.size());
  std::vector<std::int16_t> pcm(in.size());
  stored_samples(in, clamped.data(), pcm.data());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const float c = clamp_sample(in[i]);
    EXPECT_EQ(std::memcmp(&c, &clamped[i], sizeof c), 0) << i << ": " << in[i];
    EXPECT_EQ(pcm[i], pcm16_sample(c)) << i << ": " << in[i];
  }
}

TEST(WavWriter, SixtyFiveBlocksReadBackBySox) {
  testsupport::TempDir d;
  const auto pf = d.path() / "mixed_audio_f32.wav", pi = d.path() / "mixed_audio.wav";
  {
    WavWriter f32(pf, kFloat), i16(pi, kPcm16);
    write_blocks(f32, i16, 65, 0.5f);
    f32.close();
    i16.close();
  }
  const std::size_t n = 65 * 960;
  const auto bi = read_all(pi), bf = read_all(pf);
  ASSERT_EQ(bi.size(), 44 + 2 * n);
  ASSERT_EQ(bf.size(), 68 + 4 * n);
  EXPECT_EQ(std::vector<std::uint8_t>(bi.begin(), bi.begin() + 44), wav_header(kPcm16, 2 * n));
  EXPECT_EQ(std::vector<std::uint8_t>(bf.begin(), bf.begin() + 68), wav_header(kFloat, 4 * n));
  EXPECT_EQ(bi[44], 16383 & 0xff);
  EXPECT_EQ(soxi("-s", pi), std::to_string(n));
  EXPECT_EQ(soxi("-s", pf), std::to_string(n));
  EXPECT_EQ(soxi("-b", pi), "16");
  EXPECT_EQ(soxi("-b", pf), "32");
  EXPECT_EQ(soxi("-e", pf), "Floating Point PCM");
  EXPECT_EQ(soxi("-e", pi), "Signed Integer PCM");
  EXPECT_EQ(soxi("-r", pf), "48000");
  EXPECT_EQ(soxi("-c", pi), "1");
}

TEST(WavWriter, KilledBetweenFlushesLeavesLastFlushReadable) {
  testsupport::TempDir d;
  const auto pf = d.path() / "f.wav", pi = d.path() / "i.wav";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    WavWriter f32(pf, kFloat), i16(pi, kPcm16);
    write_blocks(f32, i16, 40, 0.25f);  // one flush at 32 blocks, 8 blocks buffered or partly written
    kill(getpid(), SIGKILL);
    _exit(1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(soxi("-s", pi), std::to_string(32 * 960));
  EXPECT_EQ(soxi("-s", pf), std::to_string(32 * 960));
  // Mended, each header describes every whole sample its file holds.
  for (const auto& [p, header, width] : {std::tuple{pi, 44u, 2u}, std::tuple{pf, 68u, 4u}}) {
    const auto r = audio::wav::repair_wav_header(p);
    EXPECT_EQ(r.declared_bytes, 32u * 960 * width);
    EXPECT_GT(r.data_bytes, r.declared_bytes);
    EXPECT_EQ(r.data_bytes, std::filesystem::file_size(p) - header);
    EXPECT_EQ(soxi("-s", p), std::to_string(r.data_bytes / width));
    EXPECT_FALSE(audio::wav::repair_wav_header(p).changed());
  }
  std::ofstream(d.path() / "notes.wav") << "# not audio";
  EXPECT_THROW(audio::wav::repair_wav_header(d.path() / "notes.wav"), core::Error);
}

TEST(WavWriter, ClosesCleanlyAtSizeLimit) {
  testsupport::TempDir d;
  const auto p = d.path() / "limit.wav";
  EXPECT_EQ(WavWriter::max_data_bytes(kPcm16), 0xFFFFFFFFull - 36 - 1);  // whole samples only
  WavWriter w(p, kPcm16, 100);
  int written = 0;
  while (w.write_i16(1000)) ++written;
  EXPECT_EQ(written, 50);
  EXPECT_TRUE(w.full());
  EXPECT_FALSE(w.is_open());
  EXPECT_FALSE(w.write_i16(1));
  EXPECT_NO_THROW(w.close());
  EXPECT_EQ(soxi("-s", p), "50");
}

TEST(WavWriter, CreateFailureIsAnError) {
  EXPECT_THROW(WavWriter("/nonexistent-dir/x.wav", kPcm16), core::Error);
}

// A stored 16-bit sample is the clamped value times 32767 truncated toward zero, for every float.
TEST(WavWriter, Pcm16SampleTruncatesTowardZero) {
  EXPECT_EQ(pcm16_sample(1.0f), 32767);
  EXPECT_EQ(pcm16_sample(-1.0f), -32767);
  EXPECT_EQ(pcm16_sample(0.5f), 16383);
  EXPECT_EQ(pcm16_sample(-0.5f), -16383);
  EXPECT_EQ(pcm16_sample(-1e-6f), 0);
  EXPECT_EQ(pcm16_sample(std::nanf("")), 0);
  for (std::uint64_t bits = 0; bits <= 0xFFFFFFFFull; bits += 4093) {
    float v;
    const auto b = static_cast<std::uint32_t>(bits);
    std::memcpy(&v, &b, 4);
    const float c = clamp_sample(v);
    const std::int16_t want = std::isnan(c) ? 0 : static_cast<std::int16_t>(std::clamp(std::trunc(c * 32767.0f), -32768.0f, 32767.0f));
    ASSERT_EQ(pcm16_sample(c), want) << v;
  }
}

// A block written at once gives the bytes that its samples written one by one give, through the
// buffer's refills and up to a size limit that falls inside a block.
TEST(WavWriter, BlockWritesEqualSampleWrites) {
  testsupport::TempDir d;
  std::vector<float> f(30011);
  std::vector<std::int16_t> s(f.size());
  for (std::size_t i = 0; i < f.size(); ++i) {
    f[i] = clamp_sample(1.3f * std::sin(0.01f * static_cast<float>(i)));
    s[i] = pcm16_sample(f[i]);
  }
  const std::span<const float> fs(f);
  const std::span<const std::int16_t> ss(s);
  WavWriter f_one(d.path() / "f_one.wav", kFloat, 4 * 25001), f_block(d.path() / "f_block.wav", kFloat, 4 * 25001);
  WavWriter s_one(d.path() / "s_one.wav", kPcm16), s_block(d.path() / "s_block.wav", kPcm16);
  std::size_t f_taken = 0;
  for (float v : f) f_taken += f_one.write_f32(v);
  for (auto v : s) s_one.write_i16(v);
  EXPECT_TRUE(f_block.write_f32(fs.first(20000)));
  EXPECT_FALSE(f_block.write_f32(fs.subspan(20000)));  // the limit falls inside this block
  EXPECT_FALSE(f_block.write_f32(fs.first(1)));
  EXPECT_TRUE(s_block.write_i16(ss.first(7)));
  EXPECT_TRUE(s_block.write_i16(ss.subspan(7)));
  EXPECT_EQ(f_taken, 25001u);
  for (auto* w : {&f_one, &f_block, &s_one, &s_block}) w->close();
  EXPECT_EQ(read_all(d.path() / "f_one.wav"), read_all(d.path() / "f_block.wav"));
  EXPECT_EQ(read_all(d.path() / "s_one.wav"), read_all(d.path() / "s_block.wav"));
  EXPECT_EQ(soxi("-s", d.path() / "f_block.wav"), "25001");
}

// A writer that holds its full buffers leaves on disk, after each batch it writes out, the bytes a
// plain writer has written by then (every full 8 KB, none of the one being filled), and both end as
// the same file: through flushes, the size limit and the close.
TEST(WavWriter, HeldBuffersReachTheFileAsPlainWritesDo) {
  testsupport::TempDir d;
  for (const auto& spec : {kFloat, kPcm16}) {
    const std::uint64_t limit = 70000 * (spec.bits_per_sample / 8);
    WavWriter plain(d.path() / "plain.wav", spec, limit), held(d.path() / "held.wav", spec, limit);
    held.hold_full_buffers(64 * 1024);
    std::vector<float> f(960);
    std::vector<std::int16_t> s(960);
    int block = 0;
    for (int batch = 0; batch < 12; ++batch) {
      // Batches of 1 to 23 blocks, a flush every 32 blocks as the save task does, and blocks that
      // outgrow what is held.
      for (int k = 0; k < 1 + batch * 2; ++k, ++block) {
        for (int i = 0; i < 960; ++i) {
          f[i] = clamp_sample(std::sin(0.003f * static_cast<float>(block * 960 + i)));
          s[i] = pcm16_sample(f[i]);
        }
        const bool a = spec.is_float ? plain.write_f32(std::span<const float>(f)) : plain.write_i16(std::span<const std::int16_t>(s));
        const bool b = spec.is_float ? held.write_f32(std::span<const float>(f)) : held.write_i16(std::span<const std::int16_t>(s));
        ASSERT_EQ(a, b) << block;
        if ((block + 1) % 32 == 0) {
          plain.flush();
          held.flush();
        }
      }
      held.write_held();
      ASSERT_EQ(read_all(d.path() / "plain.wav"), read_all(d.path() / "held.wav")) << "batch " << batch;
    }
    plain.close();
    held.close();
    EXPECT_EQ(read_all(d.path() / "plain.wav"), read_all(d.path() / "held.wav"));
    EXPECT_EQ(soxi("-s", d.path() / "held.wav"), "70000");
  }
}

// A writer knows when its file stopped being the one at its path: deleted, or moved away as a
// file manager moves a folder to the trash (writes would then land where nobody looks).
TEST(WavWriter, NoticesItsFileDeletedOrMovedAway) {
  testsupport::TempDir d;
  std::filesystem::create_directories(d.path() / "rec");
  WavWriter kept(d.path() / "kept.wav", kPcm16), deleted(d.path() / "deleted.wav", kPcm16),
      moved(d.path() / "rec" / "moved.wav", kPcm16);
  for (auto* w : {&kept, &deleted, &moved}) w->write_i16(7);
  std::filesystem::remove(d.path() / "deleted.wav");
  std::filesystem::rename(d.path() / "rec", d.path() / "trash");
  EXPECT_TRUE(kept.still_at_path());
  EXPECT_FALSE(deleted.still_at_path());
  EXPECT_FALSE(moved.still_at_path());
  // A new file of the same name is not the writer's.
  std::filesystem::create_directories(d.path() / "rec");
  std::ofstream(d.path() / "rec" / "moved.wav") << "x";
  EXPECT_FALSE(moved.still_at_path());
}
