// Audio sample buffers handed to the capture object through the fake stream: what is stored, how
// channels fold into one, and what is dropped.
#include "fixtures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

namespace {

using syscap::kFormatIsFloat;
using syscap::kFormatIsNonInterleaved;
using syscap::SampleBufferView;
using syscap_test::FakeCapture;

// One over the square root of two, as a float. Expected values are computed with the same constant
// because the results are compared exactly, without a tolerance.
constexpr float kS = 0.70710677f;

// The defaults describe a well-formed mono float buffer, so each case names only what differs. An
// empty expect means that the buffer must be dropped. Designated initializers have to follow the
// order of these fields.
struct BufferCase {
  const char* name;
  std::int64_t type = 1;
  std::int64_t frames = 0;
  std::uint32_t flags = kFormatIsFloat;
  std::uint32_t channels = 1;
  std::vector<float> data{};
  std::optional<std::size_t> bytes{};     // total length; default: the whole data
  std::optional<std::size_t> contiguous{};  // default: the total length
  bool format = true, description = true, data_buffer = true, null_pointer = false;
  int status = 0;
  std::vector<float> expect{};
};

// The view points into c.data, so the case must outlive the delivery.
SampleBufferView view_of(const BufferCase& c) {
  SampleBufferView v;
  v.has_format_description = c.format;
  v.num_samples = c.frames;
  if (c.description) v.description = syscap::AudioStreamDescription{c.flags, c.channels};
  if (c.data_buffer) {
    // The byte count can be made smaller than the data to imitate a short buffer, and the
    // contiguous part follows it unless a case sets it apart.
    const std::size_t total = c.bytes.value_or(c.data.size() * sizeof(float));
    v.data = syscap::SampleData{c.status, c.null_pointer ? nullptr : c.data.data(), c.contiguous.value_or(total), total};
  }
  return v;
}

// Gives each sample its own value, so a lost, repeated or shifted sample shows up in the
// comparison.
std::vector<float> ramp(std::size_t n, float start = 1.0f) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = start + static_cast<float>(i);
  return v;
}

// Stereo frames from (left, right) pairs, repeated to `frames`.
std::vector<float> frames_of(std::vector<std::pair<float, float>> pairs, std::size_t frames) {
  std::vector<float> v;
  for (std::size_t i = 0; i < frames; ++i) {
    v.push_back(pairs[i % pairs.size()].first);
    v.push_back(pairs[i % pairs.size()].second);
  }
  return v;
}

std::vector<float> first(const std::vector<float>& v, std::size_t n) { return {v.begin(), v.begin() + static_cast<long>(n)}; }

TEST(SampleHandling, BuffersThroughTheFakeStream) {
  const auto mono = ramp(512);
  const auto pairs = frames_of({{1.0f, 1.0f}, {1.0f, -1.0f}, {0.5f, 0.5f}, {1.0f, 0.0f}}, 512);
  std::vector<float> folded;
  // The four pairs fold as (L + R) * kS: 1 and 1 give 1.4142135, 1 and -1 give 0, 0.5 and 0.5 give
  // kS, 1 and 0 give kS. 128 rounds make the 512 frames.
  for (int i = 0; i < 128; ++i) folded.insert(folded.end(), {1.4142135f, 0.0f, kS, kS});
  const auto long_stereo = frames_of({{0.25f, 0.5f}}, 1024);  // 8192 bytes
  std::vector<float> six;
  std::vector<float> six_out;
  for (int i = 0; i < 100; ++i) {
    const float a = 0.01f * static_cast<float>(i), b = -0.003f * static_cast<float>(i);
    // Only the first two channels count towards the result; the other four carry large values so
    // that any share of them would be seen.
    six.insert(six.end(), {a, b, 9.0f, -9.0f, 100.0f, 7.0f});
    six_out.push_back((a + b) * kS);
  }

  std::vector<BufferCase> cases;
  auto add = [&](BufferCase c) { cases.push_back(std::move(c)); };
  add({.name = "screen frame", .type = 0, .frames = 512, .data = mono});
  add({.name = "frame count 0", .frames = 0, .data = mono});
  add({.name = "negative frame count", .frames = -4, .data = mono});
  add({.name = "16-bit integer mono", .frames = 512, .flags = 0, .data = mono});
  add({.name = "16-bit integer stereo", .frames = 256, .flags = 0, .channels = 2, .data = mono});
  add({.name = "mono, 2048 bytes", .frames = 512, .data = mono, .expect = mono});
  // The bytes limit the result here: 1000 / 4 = 250 samples, although 512 frames are announced.
  add({.name = "mono, 1000 bytes", .frames = 512, .data = mono, .bytes = 1000, .expect = first(mono, 250)});
  add({.name = "mono, more data than frames", .frames = 100, .data = mono, .expect = first(mono, 100)});
  add({.name = "mono marked non-interleaved", .frames = 512, .flags = kFormatIsFloat | kFormatIsNonInterleaved,
       .data = mono, .expect = mono});
  // A channel count of 0 is handled as mono.
  add({.name = "channel count 0", .frames = 512, .channels = 0, .data = mono, .expect = mono});
  add({.name = "stereo, exact values", .frames = 512, .channels = 2, .data = pairs, .expect = folded});
  // A stereo frame takes 8 bytes, so 2048 bytes hold 256 of the 512 frames.
  add({.name = "stereo, 2048 bytes", .frames = 512, .channels = 2, .data = pairs, .bytes = 2048, .expect = first(folded, 256)});
  // The opposite limit: 8192 bytes hold 1024 frames, but only the announced 512 are taken.
  add({.name = "stereo, 8192 bytes for 512 frames", .frames = 512, .channels = 2, .data = long_stereo,
       .expect = std::vector<float>(512, (0.25f + 0.5f) * kS)});
  // Half a stereo frame; incomplete frames are not stored, so nothing comes out.
  add({.name = "stereo, 4 bytes", .frames = 512, .channels = 2, .data = pairs, .bytes = 4});
  // With two channels the non-interleaved flag makes the buffer unusable, whereas the mono case
  // above accepts it because one channel has the same layout either way.
  add({.name = "stereo non-interleaved", .frames = 512, .flags = kFormatIsFloat | kFormatIsNonInterleaved, .channels = 2,
       .data = pairs});
  add({.name = "six channels", .frames = 100, .channels = 6, .data = six, .expect = six_out});
  add({.name = "no format description", .frames = 512, .data = mono, .format = false});
  add({.name = "no stream description", .frames = 512, .data = mono, .description = false});
  add({.name = "no data buffer", .frames = 512, .data = mono, .data_buffer = false});
  add({.name = "data pointer status", .frames = 512, .data = mono, .status = -12700});
  add({.name = "null data pointer", .frames = 512, .data = mono, .null_pointer = true});
  // Only the contiguous part can be read through the pointer: 1024 / 4 = 256 samples, although the
  // total is 2048 bytes.
  add({.name = "mono, data in pieces", .frames = 512, .data = mono, .contiguous = 1024, .expect = first(mono, 256)});
  // 400 contiguous bytes / 8 = 50 stereo frames.
  add({.name = "stereo, data in pieces", .frames = 512, .channels = 2, .data = pairs, .contiguous = 400,
       .expect = first(folded, 50)});
  // Multiplying this frame count by 4 channels would overflow, so the size check must not depend
  // on that product. The 16 floats form four frames of 0.5, 0.5, 0, 0, each folding to 1.0 * kS.
  add({.name = "frame count times channels past 64 bits", .frames = std::numeric_limits<std::int64_t>::max() / 2,
       .channels = 4, .data = frames_of({{0.5f, 0.5f}, {0.0f, 0.0f}}, 8), .expect = std::vector<float>(4, 1.0f * kS)});

  // One capture serves all cases. Each drain empties the ring, so samples wrongly stored by one
  // case do not spill into the next.
  FakeCapture f;
  ASSERT_EQ(f.capture->start(48000), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // True here means the buffer reached the capture object, not that it was stored: dropped
    // buffers are delivered as well.
    ASSERT_TRUE(f.services->deliver(c.type, view_of(c)));
    EXPECT_EQ(f.drain(), c.expect);
  }
}

TEST(SampleHandling, MonoIsStoredBitForBit) {
  std::vector<std::uint32_t> bits = {0x00000001u, 0x7f7fffffu, 0x80000000u, 0x7fc00001u, 0xff800000u, 0x3f3504f3u};
  std::vector<float> in(bits.size());
  std::memcpy(in.data(), bits.data(), bits.size() * 4);
  FakeCapture f;
  ASSERT_EQ(f.capture->start(48000), 0);
  BufferCase c{.name = "bits", .frames = static_cast<std::int64_t>(in.size()), .data = in};
  ASSERT_TRUE(f.services->deliver(1, view_of(c)));
  const auto out = f.drain();
  ASSERT_EQ(out.size(), in.size());
  // Compared as bytes because float equality would mislead: a NaN differs from itself, and
  // negative zero equals zero.
  EXPECT_EQ(std::memcmp(out.data(), in.data(), in.size() * 4), 0);
}

TEST(SampleHandling, OtherOutputTypesAreDropped) {
  FakeCapture f;
  ASSERT_EQ(f.capture->start(48000), 0);
  const auto mono = ramp(16);
  BufferCase c{.name = "type 2", .frames = 16, .data = mono};
  // Calls the handler directly, so these types are tested without the fake stream in between.
  f.capture->did_output_sample_buffer(2, view_of(c));
  f.capture->did_output_sample_buffer(-1, view_of(c));
  EXPECT_EQ(f.drain(), std::vector<float>{});
}

TEST(SampleHandling, TheRingKeepsTheMostRecent480000Samples) {
  FakeCapture f;
  ASSERT_EQ(f.capture->start(48000), 0);
  for (int b = 0; b < 10; ++b) {
    // The chunks continue one another, so each sample's value is its position in the whole
    // sequence.
    const auto chunk = ramp(50000, static_cast<float>(b * 50000));
    BufferCase c{.name = "chunk", .frames = 50000, .data = chunk};
    ASSERT_TRUE(f.services->deliver(1, view_of(c)));
  }
  std::vector<float> out(1'000'000);
  // 500000 samples went in and 480000 remain, so the oldest 20000 are gone: the first value left
  // is 20000 and the last is 499999. The request exceeds the ring to show that the count returned
  // is what was held.
  ASSERT_EQ(f.capture->read(out.data(), 1'000'000), 480000);
  EXPECT_EQ(out.front(), 20000.0f);
  EXPECT_EQ(out[479999], 499999.0f);
}

}  // namespace
