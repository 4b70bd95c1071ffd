// A long recording on virtual devices in real time: CPU time of the process per minute of audio,
// peak resident memory, the time from start_recording to the first "audio-levels" event and the
// time stop_recording takes to answer. Usage: recording_bench [minutes, default 10]
#include "audio/fsm/session.h"
#include "audio/platform/virtual_host.h"
#include "dispatch/dispatch.h"
#include "lib/run.h"
#include "support/test_app.h"

#include <sys/resource.h>

// Virtual devices are described with designated initializers that leave the other fields at their
// defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

using namespace std::chrono;
using namespace audio::platform;

namespace {

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const double minutes = argc > 1 ? std::atof(argv[1]) : 10.0;
  auto host = VirtualHost::create(true);
  host->add_device({.uid = "mic", .name = "Mic", .config = {44100, 2, SampleFormat::I16}, .source = sine_source(440, 44100, 0.1f)});
  host->add_device({.uid = "spk", .name = "Speakers", .input = false, .output = true, .config = {48000, 2, SampleFormat::F32},
                    .source = sine_source(1000, 48000, 0.1f)});
  host->set_default_input("mic");
  host->set_default_output("spk");
  set_default_host(host);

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

  const double cpu0 = cpu_seconds();
  const auto t0 = steady_clock::now();
  auto r = call("start_recording", {{"micMuted", false}, {"speakerMuted", false}});
  if (!r.ok) {
    std::fprintf(stderr, "start failed: %s\n", r.error.c_str());
    return 1;
  }
  t.shell->wait_for("audio-levels", seconds(5));
  const auto first_levels = steady_clock::now() - t0;
  std::this_thread::sleep_for(duration<double>(minutes * 60));
  const double cpu1 = cpu_seconds();
  const auto s0 = steady_clock::now();
  call("stop_recording", core::json::object());
  const auto stop_time = steady_clock::now() - s0;
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  std::printf("recorded            %.1f min\n", minutes);
  std::printf("CPU per audio min   %.2f s (%.2f%% of one core)\n", (cpu1 - cpu0) / minutes, (cpu1 - cpu0) / (minutes * 60) * 100);
  std::printf("peak resident       %.1f MB\n", u.ru_maxrss / 1024.0);
  std::printf("start to levels     %lld ms\n", static_cast<long long>(duration_cast<milliseconds>(first_levels).count()));
  std::printf("stop answered in    %lld ms\n", static_cast<long long>(duration_cast<milliseconds>(stop_time).count()));
  set_default_host(nullptr);
  return 0;
}
