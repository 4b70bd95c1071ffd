// The recording process on a private PulseAudio server: CPU and wake-ups of this program and of
// the sound server while a recording runs with the local transcription service streaming and no
// speech model, next to the floor: two `parecord` recording the same two sources (the default
// sink's monitor and the microphone) at the program's 100 ms fragments into WAV files. In both
// phases `paplay` plays a tone sweep into the speakers and another into the microphone's sink, so
// both record sound, not silence. Phases alternate (the order swaps every round); ranges and
// medians are printed with the ratio beside the goal.
// Usage: recording_bench [seconds per phase, default 30] [rounds, default 3] [program-only]
// ("program-only" skips the parecord phases, for a long run that watches resident memory).
#include "median.h"
#include "audio/fsm/session.h"
#include "audio/platform/audio_platform.h"
#include "audio/pulse_server.h"
#include "dispatch/dispatch.h"
#include "lib/run.h"
#include "support/spawn.h"
#include "support/test_app.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <map>
#include <future>
#include <sstream>
#include <thread>

using namespace std::chrono;

using bench::median;

namespace {

// utime + stime of a live process, from /proc/<pid>/stat.
double proc_cpu(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; rest >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double rss_mb() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// Context switches of every thread of `pid` (voluntary and not), by thread name: each one is a
// wake-up. Threads that ended are left out.
std::map<std::string, double> wakeups_by_thread(pid_t pid) {
  std::map<std::string, double> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(task.path() / "status");
    std::string name;
    for (std::string line; std::getline(f, line);) {
      if (line.rfind("Name:", 0) == 0) name = line.substr(line.find_first_not_of(" \t", 5));
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        out[name] += std::stod(line.substr(line.find(':') + 1));
    }
  }
  return out;
}

double wakeups(pid_t pid) {
  double n = 0;
  for (const auto& [name, w] : wakeups_by_thread(pid)) n += w;
  return n;
}

using testsupport::spawn;

void stop(pid_t p) {
  if (p <= 0) return;
  kill(p, SIGINT);
  int st = 0;
  waitpid(p, &st, 0);
}

// What one phase measured: % of one core and wake-ups per second.
struct Sample {
  double own = 0, server = 0, own_wakes = 0, server_wakes = 0;
};

// CPU and wake-ups of `pids` and of the sound server over `seconds`; `during` runs meanwhile.
template <class F>
Sample measure(const std::vector<pid_t>& pids, pid_t server, double seconds, F during) {
  auto cpu = [&] {
    double c = 0;
    for (pid_t p : pids) c += proc_cpu(p);
    return c;
  };
  auto wakes = [&] {
    double w = 0;
    for (pid_t p : pids) w += wakeups(p);
    return w;
  };
  const double c0 = cpu(), w0 = wakes(), s0 = proc_cpu(server), sw0 = wakeups(server);
  during();
  return {(cpu() - c0) / seconds * 100, (proc_cpu(server) - s0) / seconds * 100, (wakes() - w0) / seconds,
          (wakeups(server) - sw0) / seconds};
}

void wait_seconds(double s) { std::this_thread::sleep_for(duration<double>(s)); }

// Plays a tone sweep into the speakers and another into the microphone's sink, as long as a phase.
struct Players {
  pid_t spk = -1, mic = -1;
  Players(const std::string& dir) {
    spk = spawn({"paplay", "-d", "spk", dir + "/play_spk.wav"});
    mic = spawn({"paplay", "-d", "micsink", dir + "/play_mic.wav"});
  }
  ~Players() {
    stop(spk);
    stop(mic);
  }
};

// Two parecord on the same sources as the recording, at its 100 ms fragments, writing WAV files.
Sample reference(const testsupport::PulseServer& ps, double seconds) {
  const auto dir = ps.dir().string();
  Players play(dir);
  pid_t a = spawn({"parecord", "-d", "spk.monitor", "--file-format=wav", "--format=float32le", "--rate=48000",
                   "--channels=2", "--latency-msec=100", dir + "/ref_spk.wav"});
  pid_t b = spawn({"parecord", "-d", "testmic", "--file-format=wav", "--format=float32le", "--rate=48000",
                   "--channels=1", "--latency-msec=100", dir + "/ref_mic.wav"});
  wait_seconds(seconds * 0.1);  // past the streams' start
  auto out = measure({a, b}, ps.pid(), seconds, [&] { wait_seconds(seconds); });
  stop(a);
  stop(b);
  std::filesystem::remove(dir + "/ref_spk.wav");
  std::filesystem::remove(dir + "/ref_mic.wav");
  return out;
}

std::string range(const std::vector<double>& v, const char* fmt) {
  if (v.empty()) return "-";
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  char buf[96];
  std::snprintf(buf, sizeof buf, fmt, *lo, *hi, bench::median(v));
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 30.0;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const bool with_reference = !(argc > 3 && std::string(argv[3]) == "program-only");
  testsupport::PulseServer ps;
  if (!ps.ok()) {
    std::fprintf(stderr, "no private PulseAudio server\n");
    return 1;
  }
  ps.pactl("set-sink-volume spk 100%");
  // The sound both phases record: sweeps long enough for one phase and its start.
  const auto dir = ps.dir().string();
  const auto length = std::to_string(static_cast<int>(seconds * 1.2 + 15));
  for (auto [file, channels, sweep] : {std::tuple{"/play_spk.wav", "2", "200-2000"}, {"/play_mic.wav", "1", "300-3000"}}) {
    const pid_t p = spawn({"sox", "-n", "-r", "48000", "-c", channels, "-b", "16", dir + file, "synth", length, "sine",
                           sweep, "vol", "0.3"});
    int st = 0;
    if (p <= 0 || waitpid(p, &st, 0) != p || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
      std::fprintf(stderr, "sox could not make the sound to play\n");
      return 1;
    }
  }
  testsupport::TestApp t;
  setenv("APPDATA", (t.dir.path() / "db").c_str(), 1);
  ostrel::setup(t.app, audio::fsm::make_session_machine);
  dispatch::Dispatcher d(t.app);
  ostrel::register_commands(d);
  auto call = [&](const std::string& name, core::json args) {
    std::promise<dispatch::Reply> p;
    d.dispatch_or_reject({name, std::move(args), "main", [&](dispatch::Reply r) { p.set_value(std::move(r)); }});
    return p.get_future().get();
  };

  std::vector<double> own, own_server, own_wakes, own_server_wakes, ref, ref_server, ref_wakes, ref_server_wakes,
      together, ref_together, ratios, rss_growth;
  std::map<std::string, std::vector<double>> group_wakes;
  long long first_levels_ms = 0, stop_ms = 0;
  double rss_first = 0, rss_last = 0, rss_low = 1e9, rss_high = 0;
  auto program_phase = [&](int round) {
    Players play(dir);
    const int levels_before = t.shell->count("audio-levels");
    const auto t0 = steady_clock::now();
    auto started = call("start_recording", {{"micMuted", false}, {"speakerMuted", false}});
    if (!started.ok) {
      std::fprintf(stderr, "start failed: %s\n", started.error.c_str());
      std::exit(1);
    }
    t.shell->wait_for("audio-levels", 10s, levels_before + 1);
    first_levels_ms = duration_cast<milliseconds>(steady_clock::now() - t0).count();
    wait_seconds(seconds * 0.1);  // past the start
    const double m0 = rss_mb();
    if (round == 0) rss_first = m0;
    const auto groups0 = wakeups_by_thread(getpid());
    const auto g0 = steady_clock::now();
    auto r = measure({getpid()}, ps.pid(), seconds, [&] {
      // The fake shell keeps every event it is given; a real shell keeps none, so the bench lets them go.
      const auto until = steady_clock::now() + duration_cast<steady_clock::duration>(duration<double>(seconds));
      while (steady_clock::now() < until) {
        std::this_thread::sleep_for(std::min<steady_clock::duration>(1s, until - steady_clock::now()));
        t.shell->clear();
        const double now_mb = rss_mb();
        rss_low = std::min(rss_low, now_mb);
        rss_high = std::max(rss_high, now_mb);
      }
    });
    const double g_seconds = duration<double>(steady_clock::now() - g0).count();
    for (const auto& [name, w] : wakeups_by_thread(getpid()))
      if (auto it = groups0.find(name); it != groups0.end()) group_wakes[name].push_back((w - it->second) / g_seconds);
    own.push_back(r.own);
    own_server.push_back(r.server);
    own_wakes.push_back(r.own_wakes);
    own_server_wakes.push_back(r.server_wakes);
    together.push_back(r.own + r.server);
    rss_last = rss_mb();
    rss_growth.push_back(rss_last - m0);
    const auto s1 = steady_clock::now();
    call("stop_recording", core::json::object());
    stop_ms = duration_cast<milliseconds>(steady_clock::now() - s1).count();
    wait_seconds(1);  // ids have a resolution of one second
  };
  auto reference_phase = [&] {
    auto r = reference(ps, seconds);
    ref.push_back(r.own);
    ref_server.push_back(r.server);
    ref_wakes.push_back(r.own_wakes);
    ref_server_wakes.push_back(r.server_wakes);
    ref_together.push_back(r.own + r.server);
  };
  for (int round = 0; round < rounds; ++round) {
    if (with_reference && round % 2 == 0) reference_phase();
    program_phase(round);
    if (with_reference && round % 2 == 1) reference_phase();
    if (with_reference) ratios.push_back(ref_together.back() > 0 ? together.back() / ref_together.back() : 0.0);
  }
  const double program = median(together), floor = median(ref_together);
  std::printf("phases              %d x %.0f s each, program and floor alternating, sound played into both sources\n",
              rounds, seconds);
  std::printf("program             %s%% of one core, sound server %s%%, together %s%%\n",
              range(own, "%.2f-%.2f (median %.2f)").c_str(), range(own_server, "%.2f-%.2f (median %.2f)").c_str(),
              range(together, "%.2f-%.2f (median %.2f)").c_str());
  std::printf("program wake-ups    %s per second, sound server %s\n", range(own_wakes, "%.0f-%.0f (median %.0f)").c_str(),
              range(own_server_wakes, "%.0f-%.0f (median %.0f)").c_str());
  std::string by_thread;
  for (const auto& [name, v] : group_wakes)
    if (median(v) >= 0.5) by_thread += " " + name + " " + range(v, "%.0f-%.0f") + ",";
  if (!by_thread.empty()) by_thread.pop_back();
  std::printf("  by thread name   %s (threads of one name added up)\n", by_thread.c_str());
  if (with_reference) {
    std::printf("2 x parecord 100 ms %s%% of one core, sound server %s%%, together %s%%\n",
                range(ref, "%.2f-%.2f (median %.2f)").c_str(), range(ref_server, "%.2f-%.2f (median %.2f)").c_str(),
                range(ref_together, "%.2f-%.2f (median %.2f)").c_str());
    std::printf("parecord wake-ups   %s per second, sound server %s\n", range(ref_wakes, "%.0f-%.0f (median %.0f)").c_str(),
                range(ref_server_wakes, "%.0f-%.0f (median %.0f)").c_str());
    std::printf("ratio               %s x the parecord floor, round by round (goal: at most 1.20x at the same "
                "100 ms fragments: %s)\n",
                range(ratios, "%.2f-%.2f (median %.2f)").c_str(), floor > 0 && program / floor <= 1.2 ? "met" : "not met");
    std::printf("absolute goal       together at most 1.00%% of one core: %s (median %.2f%%)\n",
                program <= 1.0 ? "met" : "not met", program);
  } else {
    std::printf("2 x parecord        not measured (program-only)\n");
  }
  std::printf("resident memory     %.1f MB at the first recording's start, %.1f MB at the last one's end\n", rss_first,
              rss_last);
  std::printf("resident range      %.1f to %.1f MB while recording (past each start)\n", rss_low, rss_high);
  if (seconds >= 3600)
    std::printf("resident growth     %.1f MB over %.0f s recorded (median), measured\n", median(rss_growth), seconds);
  else
    std::printf("resident growth     %.1f MB per %.0f s recorded (median), %.1f MB per hour if it went on linearly "
                "(extrapolated from this run, not measured over an hour)\n",
                median(rss_growth), seconds, median(rss_growth) * 3600 / seconds);
  std::printf("start to levels     %lld ms, stop answered in %lld ms (last round)\n", first_levels_ms, stop_ms);
  audio::platform::set_default_host(nullptr);
  return 0;
}
