// CPU per captured second of libSyscap (loaded with dlopen, read every 20 ms) next to parecord
// recording the same monitor source at the same time, while a tone plays into the sink of a private
// PulseAudio server. parecord runs twice: with the library's 20 ms fragments and with its default
// latency. Exits 1 when the library costs more than 1.5 times the like-for-like parecord.
// Run by hand: ./build/bench/syscap_bench [seconds per round]
#include "median.h"
#include "audio/pulse_server.h"
#include "support/spawn.h"

#include <dlfcn.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double cpu_seconds(const rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

double self_cpu() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return cpu_seconds(r);
}

// Interrupts the child (parecord then closes its file) and returns its CPU seconds.
double finish(pid_t pid) {
  kill(pid, SIGINT);
  int status = 0;
  rusage r{};
  wait4(pid, &status, 0, &r);
  return cpu_seconds(r);
}

// A 1000 Hz sine at half scale in both channels, as raw float32 stereo at 48000 Hz.
void write_tone(const std::filesystem::path& path, int seconds) {
  std::ofstream f(path, std::ios::binary);
  std::vector<float> frame(2);
  for (long i = 0; i < 48000L * seconds; ++i) {
    frame[0] = frame[1] = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * static_cast<double>(i % 48) / 48.0));
    f.write(reinterpret_cast<const char*>(frame.data()), 8);
  }
}

struct Figure {
  double cpu = 0, captured = 0;
  double per_second() const { return captured > 0 ? cpu / captured : 0; }
};

struct Round {
  Figure library, parecord20, parecord_default;
  double reader_cpu = 0, queue_cpu = 0;  // of the library's total: the polling thread, the delivery thread
};

constexpr auto kPoll = std::chrono::milliseconds(20);  // as often as the 20 ms fragments arrive

// CPU seconds of this process's thread named `name` so far (exact, from the scheduler).
double thread_cpu(const std::string& name) {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string n;
    std::getline(comm, n);
    if (n != name) continue;
    std::ifstream st(e.path() / "schedstat");
    double ns = 0;
    st >> ns;
    return ns / 1e9;
  }
  return 0;
}

Round run_round(const testsupport::PulseServer& server, int seconds) {
  const auto wav20 = server.dir() / "parecord20.wav", wav_default = server.dir() / "parecord-default.wav";
  const std::vector<std::string> common = {"parecord", "-d", "spk.monitor", "--format=float32le", "--rate=48000", "--channels=2",
                                           "--file-format=wav"};
  auto args20 = common, args_default = common;
  args20.insert(args20.end(), {"--latency-msec=20", wav20.string()});
  args_default.push_back(wav_default.string());

  const double cpu0 = self_cpu();
  void* lib = dlopen(SYSCAP_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  auto start = reinterpret_cast<int (*)(int)>(dlsym(lib, "sck_start"));
  auto read = reinterpret_cast<int (*)(float*, int)>(dlsym(lib, "sck_read"));
  auto stop = reinterpret_cast<int (*)()>(dlsym(lib, "sck_stop"));
  if (!start || start(48000) != 0) {
    std::fprintf(stderr, "sck_start failed\n");
    std::exit(2);
  }
  const pid_t p20 = testsupport::spawn(args20, true), pdef = testsupport::spawn(args_default, true);
  std::atomic<bool> done{false};
  long samples = 0;
  std::atomic<double> reader_seconds{0};
  std::thread reader([&] {
    std::vector<float> buf(48000);
    while (!done) {
      samples += read(buf.data(), static_cast<int>(buf.size()));
      timespec ts{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
      reader_seconds = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
      std::this_thread::sleep_for(kPoll);
    }
    samples += read(buf.data(), static_cast<int>(buf.size()));
  });
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double reader_cpu = reader_seconds.load();
  const double queue_cpu = thread_cpu("sck.audio.queue");
  done = true;
  reader.join();
  stop();
  Round r;
  r.library = {self_cpu() - cpu0, static_cast<double>(samples) / 48000.0};
  r.reader_cpu = reader_cpu;
  r.queue_cpu = queue_cpu;
  r.parecord20.cpu = finish(p20);
  r.parecord_default.cpu = finish(pdef);
  auto captured = [](const std::filesystem::path& p) {
    return std::filesystem::exists(p) ? static_cast<double>(std::filesystem::file_size(p)) / (48000.0 * 8) : 0.0;
  };
  r.parecord20.captured = captured(wav20);
  r.parecord_default.captured = captured(wav_default);
  return r;
}

void print(const char* name, const Figure& f) {
  std::printf("  %-26s %8.1f ms CPU  %6.2f s captured  %6.2f ms CPU per captured second\n", name, f.cpu * 1000, f.captured,
              f.per_second() * 1000);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const int rounds = 3;
  testsupport::PulseServer server;
  if (!server.ok()) {
    std::fprintf(stderr, "no private PulseAudio server\n");
    return 2;
  }
  const auto tone = server.dir() / "tone.raw";
  write_tone(tone, rounds * (seconds + 3) + 5);
  const pid_t player = testsupport::spawn({"pacat", "--playback", "-d", "spk", "--format=float32le", "--rate=48000", "--channels=2", tone.string()}, true);
  std::this_thread::sleep_for(std::chrono::seconds(1));

  std::vector<double> ratios;
  for (int i = 0; i < rounds; ++i) {
    const Round r = run_round(server, seconds);
    std::printf("round %d (%d s):\n", i + 1, seconds);
    print("libSyscap (read every 20 ms)", r.library);
    print("parecord --latency-msec=20", r.parecord20);
    print("parecord (default latency)", r.parecord_default);
    std::printf("  of the library's CPU: %.1f ms delivery thread, %.1f ms polling thread\n", r.queue_cpu * 1000,
                r.reader_cpu * 1000);
    const double ratio = r.library.per_second() / r.parecord20.per_second();
    std::printf("  library / parecord (20 ms): %.2f\n", ratio);
    ratios.push_back(ratio);
  }
  finish(player);
  const double median = bench::median(ratios);
  std::printf("median library / parecord (20 ms): %.2f (limit 1.50) %s\n", median, median <= 1.5 ? "ok" : "TOO SLOW");
  return median <= 1.5 ? 0 : 1;
}
