/*
 * Reduces an interleaved tap buffer to one float per frame, reusing the caller's vector so that
 * repeated calls need not allocate again.
 */
#include "audio/capture/tap_downmix.h"

namespace audio::capture {

void downmix_tap(const float* in, std::size_t frames, unsigned channels, std::vector<float>& out) {
  out.clear();
  // No channels or a null buffer gives an empty result, not `frames` samples of silence.
  if (channels == 0 || !in) return;
  out.reserve(frames);
  auto at = [&](std::size_t f, unsigned c) { return in[f * channels + c]; };
  for (std::size_t f = 0; f < frames; ++f) {
    float v = 0;
    switch (channels) {
      case 1:
        v = at(f, 0);
        break;
      case 2:
        v = (at(f, 0) + at(f, 1)) * 0.70710677f;
        break;
      case 3:
        v = (at(f, 0) + at(f, 1) + at(f, 2)) / 3.0f;
        break;
      case 4:
        v = (at(f, 0) + at(f, 1) + at(f, 2)) / 3.0f;
        break;
      default: {
        // At five channels index 5 would read into the next frame, so channel 1 counts again, 0.43
        // in total.
        const float rs = channels >= 6 ? at(f, 5) : at(f, 1);
        v = 0.0f;
        v += 0.23f * at(f, 0);
        v += 0.23f * at(f, 1);
        v += 0.325f * at(f, 2);
        v += 0.2f * at(f, 4);
        v += 0.2f * rs;
      }
    }
    out.push_back(v);
  }
}

}  // namespace audio::capture
