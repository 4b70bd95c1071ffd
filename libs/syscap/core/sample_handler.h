// Turns one audio sample buffer into mono 32-bit float samples in the ring. Only float audio is
// kept; two or more interleaved channels become (ch0 + ch1) / sqrt(2), further channels are ignored.
// Everything else is dropped silently.
#pragma once

#include "syscap/core/float_ring.h"
#include "syscap/core/services.h"

namespace syscap {

inline constexpr float kDownmixScale = 0.70710677f;  // nearest single to 1/sqrt(2)

void handle_sample_buffer(FloatRing& ring, std::int64_t type, const SampleBufferView& buffer);

}  // namespace syscap
