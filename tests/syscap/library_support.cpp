/*
 * Plays a steady stereo sine into a named PulseAudio sink and binds the library's three C
 * functions at run time. The playing thread lives as long as its object and shares two atomic
 * flags with it: one asks it to end, the other records a failed open or write. Function pointers
 * stay null if the library cannot be loaded, which callers must check before use.
 */
#include "library_support.h"

#include <dlfcn.h>
#include <pulse/simple.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace syscap_test {

TonePlayer::TonePlayer(const std::string& sink, float left, float right) {
  thread_ = std::thread([this, sink, left, right] {
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
    int err = 0;
    pa_simple* s = pa_simple_new(nullptr, "syscap-test", PA_STREAM_PLAYBACK, sink.c_str(), "tone", &spec, nullptr, nullptr, &err);
    if (!s) {
      ok_ = false;
      return;
    }
    std::vector<float> block(2 * 480);  // 10 ms
    std::size_t frame = 0;
    while (!stop_) {
      for (std::size_t i = 0; i < block.size() / 2; ++i, ++frame) {
        // One period of 1000 Hz at 48000 Hz is 48 frames, so the remainder keeps the phase exact
        // however long the tone plays.
        const float v = static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(frame % 48) / 48000.0));
        block[2 * i] = left * v;
        block[2 * i + 1] = right * v;
      }
      if (pa_simple_write(s, block.data(), block.size() * sizeof(float), &err) < 0) {
        ok_ = false;
        break;
      }
    }
    pa_simple_free(s);
  });
}

TonePlayer::~TonePlayer() {
  stop_ = true;
  // The flag must be set first, or the join would wait for a loop that does not end.
  thread_.join();
}

SyscapLibrary::SyscapLibrary() {
  handle = dlopen(SYSCAP_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return;
  start = reinterpret_cast<int (*)(int)>(dlsym(handle, "sck_start"));
  read = reinterpret_cast<int (*)(float*, int)>(dlsym(handle, "sck_read"));
  stop = reinterpret_cast<int (*)()>(dlsym(handle, "sck_stop"));
}

}  // namespace syscap_test
