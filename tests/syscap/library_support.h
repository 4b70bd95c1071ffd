// The real parts of the library tests: libSyscap loaded with dlopen, and a 1000 Hz sine played
// into a sink of the private PulseAudio server through a float32 stereo stream at 48000 Hz.
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace syscap_test {

class TonePlayer {
 public:
  // `left` and `right` are the amplitudes of the two channels (a negative one inverts the phase).
  TonePlayer(const std::string& sink, float left, float right);
  ~TonePlayer();
  bool ok() const { return ok_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> ok_{true};
  std::thread thread_;
};

// Loads the real libSyscap with dlopen and resolves its three functions.
struct SyscapLibrary {
  SyscapLibrary();
  void* handle = nullptr;
  int (*start)(int) = nullptr;
  int (*read)(float*, int) = nullptr;
  int (*stop)() = nullptr;
  bool ok() const { return start && read && stop; }
};

}  // namespace syscap_test
