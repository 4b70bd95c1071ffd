// One meeting-detection pass on this machine, with its real process list and sockets, next to
// bare scans of /proc: the least a pass must read (the list of processes and the UDP tables), and
// every read a pass could make with nothing kept between passes (names of every process, every
// descriptor's target, the UDP tables). Prints wall and CPU time per pass and per probe, and what the loop costs at its
// interval (a pass every 3 s plus the pass itself) as a share of one core.
//
//   build/bench/detection_bench [runs]
// The X probes ask $DISPLAY and the microphone probe the PulseAudio server of the session; where
// there is none they answer at once with their negative finding.
#include "median.h"
#include "meeting_detector/pass.h"
#include "meeting_detector/proc.h"

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace md = meeting_detector;

namespace {

double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct Timing {
  double wall, cpu;
};

Timing measure(int runs, const std::function<void()>& f) {
  std::vector<double> w, c;
  for (int i = 0; i < runs; ++i) {
    double w0 = wall_ms(), c0 = cpu_ms();
    f();
    w.push_back(wall_ms() - w0);
    c.push_back(cpu_ms() - c0);
  }
  return {bench::median(w), bench::median(c)};
}

// The least a pass reads of /proc: the processes and the UDP tables.
std::size_t bare_listing() { return md::proc::pids("/proc").size() + md::proc::udp_sockets("/proc").size(); }

// Every read a pass can make of /proc, with nothing decided on what it finds.
std::size_t bare_scan() {
  std::size_t n = 0;
  for (pid_t pid : md::proc::pids("/proc")) {
    n += md::proc::process_name("/proc", pid).size();
    md::proc::any_fd("/proc", pid, [&](const std::string& t) {
      n += t.size();
      return false;
    });
  }
  n += md::proc::udp_sockets("/proc").size();
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 20;
  std::size_t processes = md::proc::pids("/proc").size(), sockets = md::proc::udp_sockets("/proc").size();
  std::printf("machine: %zu processes, %zu UDP sockets; %d runs, medians\n", processes, sockets, runs);
  struct Row {
    const char* name;
    std::function<void()> f;
  };
  volatile std::size_t sink = 0;
  std::vector<Row> rows = {
      {"pass (Basic)", [] { md::detect_meeting(md::DetectionMode::Basic); }},
      {"pass (Advanced)", [] { md::detect_meeting(md::DetectionMode::Advanced); }},
      {"  microphone", [] { md::is_audio_input_running(); }},
      {"  camera", [] { md::is_camera_in_use(); }},
      {"  running apps", [] { md::get_running_meeting_apps(); }},
      {"  frontmost", [] { md::is_meeting_app_frontmost(); }},
      {"  network", [] { md::detect_meeting_network(); }},
      {"  advanced", [] { md::detect_advanced(); }},
      {"bare /proc listing", [&] { sink = sink + bare_listing(); }},
      {"bare /proc scan", [&] { sink = sink + bare_scan(); }},
  };
  std::printf("%-18s %10s %10s %14s\n", "", "wall ms", "cpu ms", "loop % of core");
  for (const auto& r : rows) {
    auto t = measure(runs, r.f);
    double share = 100.0 * t.cpu / (3000.0 + t.wall);
    std::printf("%-18s %10.2f %10.2f %14.3f\n", r.name, t.wall, t.cpu, share);
  }
  return 0;
}
