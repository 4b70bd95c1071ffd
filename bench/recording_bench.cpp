// The recording process on a private PulseAudio server: CPU of this program and of the sound
// server while a recording runs with the local transcription service streaming and no speech
// model, next to the floor: two `parecord` writing the same two WAV streams (the default sink's
// monitor and the microphone). Phases alternate; medians are printed with the ratio and the goal.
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
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

using namespace std::chrono;

using bench::median;

namespace {

double self_cpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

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

using testsupport::spawn;

struct Sample {
  double own = 0, server = 0;  // % of one core
};

// Two parecord on the same sources as the recording, writing WAV files.
Sample reference(const testsupport::PulseServer& ps, double seconds) {
  const auto dir = ps.dir().string();
  pid_t a = spawn({"parecord", "-d", "spk.monitor", "--file-format=wav", "--rate=48000", "--channels=2", dir + "/ref_spk.wav"});
  pid_t b = spawn({"parecord", "-d", "testmic", "--file-format=wav", "--rate=48000", "--channels=1", dir + "/ref_mic.wav"});
  std::this_thread::sleep_for(seconds * 0.1 * 1s);  // past the streams' start
  const double a0 = proc_cpu(a), b0 = proc_cpu(b), s0 = proc_cpu(ps.pid());
  std::this_thread::sleep_for(seconds * 1s);
  Sample out{(proc_cpu(a) - a0 + proc_cpu(b) - b0) / seconds * 100, (proc_cpu(ps.pid()) - s0) / seconds * 100};
  for (pid_t p : {a, b}) {
    kill(p, SIGINT);
    int st = 0;
    waitpid(p, &st, 0);
  }
  return out;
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

  std::vector<double> own, own_server, ref, ref_server, rss_growth;
  long long first_levels_ms = 0, stop_ms = 0;
  double rss_first = 0, rss_last = 0, rss_low = 1e9, rss_high = 0;
  for (int round = 0; round < rounds; ++round) {
    if (with_reference) {
      auto r = reference(ps, seconds);
      ref.push_back(r.own);
      ref_server.push_back(r.server);
    }

    const int levels_before = t.shell->count("audio-levels");
    const auto t0 = steady_clock::now();
    auto started = call("start_recording", {{"micMuted", false}, {"speakerMuted", false}});
    if (!started.ok) {
      std::fprintf(stderr, "start failed: %s\n", started.error.c_str());
      return 1;
    }
    t.shell->wait_for("audio-levels", 10s, levels_before + 1);
    first_levels_ms = duration_cast<milliseconds>(steady_clock::now() - t0).count();
    std::this_thread::sleep_for(seconds * 0.1 * 1s);  // past the start
    const double c0 = self_cpu(), s0 = proc_cpu(ps.pid()), m0 = rss_mb();
    if (round == 0) rss_first = m0;
    // The fake shell keeps every event it is given; a real shell keeps none, so the bench lets them go.
    const auto until = steady_clock::now() + duration_cast<steady_clock::duration>(duration<double>(seconds));
    while (steady_clock::now() < until) {
      std::this_thread::sleep_for(std::min<steady_clock::duration>(1s, until - steady_clock::now()));
      t.shell->clear();
      const double now_mb = rss_mb();
      rss_low = std::min(rss_low, now_mb);
      rss_high = std::max(rss_high, now_mb);
    }
    own.push_back((self_cpu() - c0) / seconds * 100);
    own_server.push_back((proc_cpu(ps.pid()) - s0) / seconds * 100);
    rss_last = rss_mb();
    rss_growth.push_back(rss_last - m0);
    const auto s1 = steady_clock::now();
    call("stop_recording", core::json::object());
    stop_ms = duration_cast<milliseconds>(steady_clock::now() - s1).count();
    std::this_thread::sleep_for(1s);  // ids have a resolution of one second
  }
  const double program = median(own) + median(own_server), floor = median(ref) + median(ref_server);
  std::printf("phases              %d x %.0f s, alternating\n", rounds, seconds);
  std::printf("program             %.2f%% of one core, sound server %.2f%%, together %.2f%%\n", median(own),
              median(own_server), program);
  if (with_reference) {
    std::printf("2 x parecord        %.2f%% of one core, sound server %.2f%%, together %.2f%%\n", median(ref),
                median(ref_server), floor);
    std::printf("ratio               %.1fx the parecord floor (goal: together under 1.00%%: %s)\n",
                floor > 0 ? program / floor : 0.0, program < 1.0 ? "met" : "not met");
    std::printf("goal                together under 1.00%% of one core; parecord pair %.2f%%\n", floor);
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
