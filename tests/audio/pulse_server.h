// A private PulseAudio server for tests: anonymous native socket in a temporary folder, a stereo
// null sink as the default output and a remapped monitor of a mono null sink as the microphone.
#pragma once

#include "support/test_app.h"

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace testsupport {

class PulseServer {
 public:
  PulseServer();
  ~PulseServer();
  bool ok() const { return pid_ > 0 && ready_; }
  // Runs pactl against this server; returns its output.
  std::string pactl(const std::string& args) const;
  // Plays a WAV file into the sink `sink` in the background; with `latency_msec` the player asks
  // for that latency, so the sink renders (and its monitor delivers) no further ahead.
  void play(const std::string& sink, const std::string& wav, int latency_msec = 0);
  // Ends the players started on the sink `sink`, so that what is played next is its only sound
  // (two players of one tone add up to a level that depends on their phases).
  void stop_playing(const std::string& sink);
  const std::string& socket() const { return socket_; }
  const std::filesystem::path& dir() const { return tmp_.path(); }
  pid_t pid() const { return pid_; }

 private:
  TempDir tmp_;
  std::string socket_;
  pid_t pid_ = -1;
  bool ready_ = false;
  std::vector<std::pair<std::string, pid_t>> players_;  // by sink
};

}  // namespace testsupport
