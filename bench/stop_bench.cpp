// How long `stop_recording` takes to answer with live recognition, next to its floor: the same stop
// of the same recording with a service that has no speech model (nothing left to recognise). A
// private PulseAudio server plays a tone into the microphone and the default output; the program
// records through the real audio engine and streams to the real transcription service, on an
// ephemeral port, once with a model of ggml-base.en's shape (the word model, whose compute equals
// the real model's) and once without one, alternating. Also printed: when the last results (the
// service's answers to the final audio) have reached the recording's row, counted from the stop,
// and whether every one of them did.
// Usage: stop_bench [rounds, default 5] [seconds recorded per stop, default 6]
// Runs the product's start, which also binds port 8765: run it under the shared port lock.
#include "audio/fsm/session.h"
#include "audio/platform/audio_platform.h"
#include "audio/pulse_server.h"
#include "audio/transcription_client/transcription_client.h"
#include "db/database.h"
#include "dispatch/dispatch.h"
#include "lib/run.h"
#include "median.h"
#include "support/commands.h"
#include "support/test_app.h"
#include "transcription/server.h"
#include "transcription/tiny_model.h"
#include "transcription/whisper_engine.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

using namespace std::chrono;
using bench::median;
namespace server = transcription::server;

namespace {

constexpr double kGoalMs = 1000;

struct Stop {
  double answer_ms = 0;
  double last_results_ms = -1;  // none: no final result came
  bool all_kept = true;
};

class Bench {
 public:
  explicit Bench(const std::filesystem::path& model) {
    setenv("APPDATA", (t.dir.path() / "db").c_str(), 1);
    ostrel::setup(t.app, audio::fsm::make_session_machine);
    db = t.app->try_state<db::Database>();
    ostrel::register_commands(d);
    with_model.model_path = model;
    for (auto* s : {&with_model, &without_model}) {
      s->app_handle = t.app;
      s->port = 0;
    }
    // The service without a model looks in the (empty) models folder and finds none.
    t.rt->block_on(without_model.start());
    t.rt->block_on(with_model.start());
  }
  ~Bench() {
    for (auto* s : {&with_model, &without_model}) {
      s->shutdown_tx.reset();
      s->app_handle.reset();
    }
  }

  // One recording of `seconds` streamed to `service`, then its stop.
  std::optional<Stop> record(server::TranscriptionServer& service, double seconds) {
    const std::string url = "ws://127.0.0.1:" + std::to_string(service.bound_port()) + "/transcribe";
    setenv("TRANSCRIBE_WS_URL", url.c_str(), 1);
    auto started = call("start_recording", {{"micMuted", false}, {"speakerMuted", false}});
    if (!started.ok) {
      std::fprintf(stderr, "start failed: %s\n", started.error.c_str());
      return std::nullopt;
    }
    const std::string id = started.value;
    std::this_thread::sleep_for(duration<double>(seconds));
    const auto from = t.shell->events().size();
    const auto t0 = steady_clock::now();
    call("stop_recording");
    Stop out;
    out.answer_ms = duration<double, std::milli>(steady_clock::now() - t0).count();
    // The client ends once the service has answered the last audio and closed the session.
    const auto until = steady_clock::now() + 30s;
    while (service.open_sessions() > 0 && steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    std::vector<std::string> finals;
    auto events = t.shell->events();
    for (std::size_t i = from; i < events.size(); ++i) {
      const auto& p = events[i].payload;
      if (events[i].name != "transcript" || !p.is_object() || p.value("is_final", false) != true) continue;
      const auto source = p.value("source", "");
      if (source != "mic" && source != "speaker") continue;
      finals.push_back("[" + audio::transcription_client::source_label(source) + "] " + p.value("text", ""));
    }
    // The lines reach the row right after their events: wait for all of them there.
    for (;;) {
      const auto transcript = row_transcript(id);
      out.all_kept = std::all_of(finals.begin(), finals.end(),
                                 [&](const std::string& l) { return transcript.find(l) != std::string::npos; });
      if (out.all_kept || steady_clock::now() > until) break;
      std::this_thread::sleep_for(2ms);
    }
    if (!finals.empty()) out.last_results_ms = duration<double, std::milli>(steady_clock::now() - t0).count();
    std::this_thread::sleep_for(1s);  // ids have a resolution of one second
    return out;
  }

  testsupport::TestApp t;
  dispatch::Dispatcher d{t.app};
  std::shared_ptr<db::Database> db;
  server::TranscriptionServer with_model, without_model;

 private:
  dispatch::Reply call(const std::string& name, core::json args = core::json::object()) {
    return testsupport::call_command(d, name, std::move(args));
  }
  std::string row_transcript(const std::string& id) {
    auto lookup = [&]() -> runtime::Awaitable<std::optional<db::Recording>> { co_return co_await db->get_recording(id); };
    auto row = t.rt->block_on(lookup);
    return row ? row->transcript.value_or("") : "";
  }
};

std::string range(const std::vector<double>& v) {
  if (v.empty()) return "none";
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f-%.0f", *lo, *hi);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 6.0;
  testsupport::PulseServer ps;
  if (!ps.ok()) {
    std::fprintf(stderr, "no private PulseAudio server\n");
    return 1;
  }
  const auto tone = ps.dir() / "tone.wav";
  const std::string make_tone = "sox -n -r 48000 -c 1 -b 16 '" + tone.string() + "' synth 600 sine 440 vol 0.1";
  if (std::system(make_tone.c_str()) != 0) {
    std::fprintf(stderr, "sox could not write the tone\n");
    return 1;
  }
  ps.play("micsink", tone.string());
  ps.play("spk", tone.string());

  testsupport::TempDir models;
  testmodel::Options base;
  base.shape = testmodel::base_en_shape();
  const auto model = models.path() / "ggml-base.en.bin";
  testmodel::write_model(model, base);

  std::vector<double> ours, floor, last_results;
  bool all_kept = true;
  {
    Bench b(model);
    // A first recording of each warms the sound server's streams and the page cache of the model.
    b.record(b.with_model, 2);
    b.record(b.without_model, 2);
    for (int i = 0; i < rounds; ++i) {
      auto m = b.record(b.with_model, seconds);
      auto n = b.record(b.without_model, seconds);
      if (!m || !n) return 1;
      ours.push_back(m->answer_ms);
      floor.push_back(n->answer_ms);
      if (m->last_results_ms >= 0) last_results.push_back(m->last_results_ms);
      all_kept = all_kept && m->all_kept;
    }
    unsetenv("TRANSCRIBE_WS_URL");
  }
  audio::platform::set_default_host(nullptr);
  transcription::whisper_engine::clear_model_cache();

  const double a = median(ours), f = median(floor);
  std::printf("rounds              %d, %.0f s recorded before each stop, alternating\n", rounds, seconds);
  std::printf("stop answered       %.0f ms median (%s ms) with a model of base.en's shape\n", a, range(ours).c_str());
  std::printf("floor               %.0f ms median (%s ms): the same stop, no model\n", f, range(floor).c_str());
  std::printf("ratio               %.2fx the floor\n", f > 0 ? a / f : 0.0);
  std::printf("goal                answered within %.0f ms with any model: %s\n", kGoalMs, a <= kGoalMs ? "met" : "not met");
  std::printf("last results        in the row %.0f ms median (%s ms) after the stop began, %zu of %d rounds had some; "
              "every one kept: %s\n",
              median(last_results), range(last_results).c_str(), last_results.size(), rounds, all_kept ? "yes" : "no");
  return 0;
}
