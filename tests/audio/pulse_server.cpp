/*
 * Runs a PulseAudio daemon as a child process and drives it through the pactl and paplay programs.
 * The constructor spawns the daemon, polls until it answers, then sets the default devices; if
 * that fails the object still exists, so callers check ok() first. play() records each player's
 * pid by sink, and stop_playing() and the destructor use that list to end and reap them.
 */
#include "pulse_server.h"

#include "support/spawn.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

extern char** environ;

namespace testsupport {

PulseServer::PulseServer() {
  socket_ = (tmp_.path() / "native").string();
  const auto home = tmp_.path().string();
  setenv("PULSE_SERVER", ("unix:" + socket_).c_str(), 1);
  // This list is the daemon's whole environment; nothing is inherited from the test process.
  std::vector<std::string> env_s = {"HOME=" + home, "XDG_RUNTIME_DIR=" + home, "PATH=/usr/bin:/bin"};
  // With -n only the modules named here load, in this order: the remapped source needs micsink's
  // monitor to exist already.
  std::vector<std::string> args = {
      "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--log-target=stderr",
      "--log-level=error",
      "-L", "module-native-protocol-unix socket=" + socket_ + " auth-anonymous=1",
      "-L", "module-null-sink sink_name=spk rate=48000 format=float32le channels=2 sink_properties=device.description=TestSpeakers",
      "-L", "module-null-sink sink_name=micsink rate=48000 format=float32le channels=1 sink_properties=device.description=MicFeed",
      "-L", "module-remap-source master=micsink.monitor source_name=testmic channels=1 source_properties=device.description=TestMic",
  };
  // These pointers refer into args and env_s, so neither vector may change before the spawn.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  if (posix_spawnp(&pid_, "pulseaudio", nullptr, nullptr, argv.data(), envp.data()) != 0) {
    // A failed spawn leaves the pid unspecified; -1 makes ok() false and the destructor skip it.
    pid_ = -1;
    return;
  }
  // Up to 200 waits of 25 ms, so about 5 s plus the time pactl takes.
  for (int i = 0; i < 200 && !ready_; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    // The text is checked because pactl's error messages are captured too, so output alone proves
    // nothing.
    ready_ = std::filesystem::exists(socket_) && pactl("info").find("Server Name") != std::string::npos;
  }
  if (ready_) {
    pactl("set-default-sink spk");
    pactl("set-default-source testmic");
  }
}

namespace {

// Stops a child with SIGTERM, after 2 s with SIGKILL, and reaps it.
void end_child(pid_t pid) {
  kill(pid, SIGTERM);
  int st = 0;
  for (int i = 0; i < 100 && waitpid(pid, &st, WNOHANG) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // If the loop already reaped the child, this returns -1 rather than 0, and SIGKILL is skipped.
  if (waitpid(pid, &st, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
  }
}

}  // namespace

PulseServer::~PulseServer() {
  // Players go first, while their server still runs.
  for (const auto& [sink, pid] : players_) end_child(pid);
  if (pid_ > 0) end_child(pid_);
}

std::string PulseServer::pactl(const std::string& args) const {
  std::string cmd = "PULSE_SERVER=unix:" + socket_ + " pactl " + args + " 2>&1";
  std::array<char, 512> buf{};
  std::string out;
  // If popen fails, the result is an empty string.
  FILE* f = popen(cmd.c_str(), "r");
  while (f && fgets(buf.data(), buf.size(), f)) out += buf.data();
  if (f) pclose(f);
  return out;
}

void PulseServer::play(const std::string& sink, const std::string& wav, int latency_msec) {
  std::vector<std::string> args = {"paplay", "--server=unix:" + socket_, "-d", sink};
  if (latency_msec > 0) args.push_back("--latency-msec=" + std::to_string(latency_msec));
  args.push_back(wav);
  if (const pid_t pid = spawn(std::move(args), true); pid > 0) players_.emplace_back(sink, pid);
}

void PulseServer::stop_playing(const std::string& sink) {
  // The predicate also ends the matching player, so an entry leaves the list only once its process
  // is reaped.
  std::erase_if(players_, [&](const auto& p) {
    if (p.first != sink) return false;
    end_child(p.second);
    return true;
  });
}

}  // namespace testsupport
