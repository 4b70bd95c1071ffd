#include "syscap/core/sample_handler.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace syscap {

namespace {

float float_at(const unsigned char* bytes, std::int64_t index) {
  float v;
  std::memcpy(&v, bytes + index * static_cast<std::int64_t>(sizeof(float)), sizeof v);
  return v;
}

}  // namespace

void handle_sample_buffer(FloatRing& ring, std::int64_t type, const SampleBufferView& buffer) {
  if (type != static_cast<std::int64_t>(OutputType::audio)) return;
  if (!buffer.has_format_description) return;
  const std::int64_t frames = buffer.num_samples;
  if (frames < 1) return;
  if (!buffer.description) return;
  const std::uint32_t flags = buffer.description->format_flags;
  if (!(flags & kFormatIsFloat)) return;
  const std::uint32_t channels = buffer.description->channels_per_frame;
  if (!buffer.data) return;
  const SampleData& data = *buffer.data;
  if (data.status != 0 || data.pointer == nullptr) return;
  // Only the run that the pointer covers is read; data in further pieces is left alone.
  const auto floats = static_cast<std::int64_t>(std::min(data.total_length, data.contiguous_length) / sizeof(float));
  const auto* bytes = static_cast<const unsigned char*>(data.pointer);

  if (channels <= 1) {
    // Straight from the buffer's memory; the ring copies with memcpy.
    ring.write(static_cast<const float*>(data.pointer), std::min(floats, frames));
    return;
  }
  if (flags & kFormatIsNonInterleaved) return;
  // frames * channels may pass the 64-bit range; when it exceeds the data, the data bounds it.
  const std::int64_t total = frames > floats / channels ? floats : frames * channels;
  const std::int64_t out_frames = total / channels;
  std::vector<float> mono;
  try {
    mono.resize(static_cast<std::size_t>(out_frames));
  } catch (const std::bad_alloc&) {
    return;
  }
  for (std::int64_t i = 0; i < out_frames; ++i) {
    const std::int64_t at = i * channels;
    mono[static_cast<std::size_t>(i)] = (float_at(bytes, at) + float_at(bytes, at + 1)) * kDownmixScale;
  }
  ring.write(mono.data(), out_frames);
}

}  // namespace syscap
