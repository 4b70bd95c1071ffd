// Mono downmix of a system-audio tap buffer, for any channel count.
#pragma once

#include <cstddef>
#include <vector>

namespace audio::capture {

// Mixes `frames` interleaved frames of `channels` float channels down to mono into `out` (cleared
// first): 1 copies, 2 is (L + R) / sqrt(2), 3 is the mean, 4 the mean of the first three, 5 or
// more weights front, centre and surround channels (the LFE channel 3 is left out).
void downmix_tap(const float* interleaved, std::size_t frames, unsigned channels, std::vector<float>& out);

}  // namespace audio::capture
