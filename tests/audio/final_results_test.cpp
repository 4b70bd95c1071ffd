// The last results of a recording reach its row however long the service takes to recognise the
// final audio: whole recordings on virtual devices, streamed through the real client to the real
// service, whose recogniser is a stand-in that takes a set time per window.
#include "audio/fsm/transcription_client.h"
#include "audio/platform/virtual_host.h"
#include "recording_fixture.h"
#include "transcription/server.h"

#include <gtest/gtest.h>

// Virtual devices are described with designated initializers that leave the other fields at their
// defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

using namespace audio::platform;
using namespace std::chrono;
using core::json;
using testsupport::RecordingApp;
namespace server = transcription::server;

namespace {

// Answers "heard <n> samples" for every window, after `delay`.
class SlowRecognizer : public server::Recognizer {
 public:
  explicit SlowRecognizer(std::shared_ptr<std::atomic<int>> delay_ms) : delay_ms_(std::move(delay_ms)) {}
  std::string transcribe(const std::vector<float>& samples, const std::string&) override {
    std::this_thread::sleep_for(milliseconds(delay_ms_->load()));
    return "heard " + std::to_string(samples.size()) + " samples";
  }

 private:
  std::shared_ptr<std::atomic<int>> delay_ms_;
};

class SlowBackend : public server::SpeechBackend {
 public:
  SlowBackend(std::filesystem::path model, std::shared_ptr<std::atomic<int>> delay_ms)
      : model_(std::move(model)), delay_ms_(std::move(delay_ms)) {}
  std::optional<std::filesystem::path> find_model(const core::AppHandle&) override { return model_; }
  std::shared_ptr<server::Model> load(const std::filesystem::path&) override { return std::make_shared<server::Model>(); }
  std::unique_ptr<server::Recognizer> create_state(const std::shared_ptr<server::Model>&) override {
    return std::make_unique<SlowRecognizer>(delay_ms_);
  }

 private:
  std::filesystem::path model_;
  std::shared_ptr<std::atomic<int>> delay_ms_;
};

std::shared_ptr<VirtualHost> studio() {
  auto h = VirtualHost::create(true);
  h->add_device({.uid = "mic", .name = "Desk Mic", .config = {48000, 1, SampleFormat::F32},
                 .source = sine_source(440, 48000, 0.1f)});
  h->set_default_input("mic");
  h->add_device({.uid = "spk", .name = "Speakers", .input = false, .output = true, .config = {48000, 2, SampleFormat::F32},
                 .source = sine_source(1000, 48000, 0.1f)});
  h->set_default_output("spk");
  return h;
}

// The final results the service sent for `id`'s session, as transcript lines ("[Mic] heard ...").
std::vector<std::string> final_lines(const testsupport::FakeShell& shell, std::size_t from) {
  std::vector<std::string> out;
  auto events = shell.events();
  for (std::size_t i = from; i < events.size(); ++i) {
    const auto& e = events[i];
    if (e.name != "transcript" || !e.payload.is_object() || e.payload.value("is_final", false) != true) continue;
    const auto source = e.payload.value("source", "");
    if (source != "mic" && source != "speaker") continue;
    out.push_back("[" + audio::fsm::source_label(source) + "] " + e.payload.value("text", ""));
  }
  return out;
}

bool has_source(const std::vector<std::string>& lines, const std::string& label) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(label, 0) == 0; });
}

}  // namespace

TEST(FinalResults, KeptInTheRowAtEveryRecogniserDelay) {
  RecordingApp a(studio());
  auto delay = std::make_shared<std::atomic<int>>(0);
  const auto model = a.t.dir.path() / "stand-in.bin";
  std::ofstream(model) << "model";
  auto service = std::make_shared<server::TranscriptionServer>();
  service->app_handle = a.t.app;
  service->port = 0;
  service->backend = std::make_shared<SlowBackend>(model, delay);
  a.t.rt->block_on(service->start());
  const std::string url = "ws://127.0.0.1:" + std::to_string(service->bound_port()) + "/transcribe";
  setenv("TRANSCRIBE_WS_URL", url.c_str(), 1);

  struct Case {
    int delay_ms;
    int record_ms;
  };
  const Case cases[] = {{200, 2000}, {700, 2000}, {1100, 2000}, {1500, 2000},
                        {200, 6000}, {700, 6000}, {1100, 6000}, {1500, 6000}};
  for (const auto& c : cases) {
    SCOPED_TRACE("recogniser " + std::to_string(c.delay_ms) + " ms, recording " + std::to_string(c.record_ms) + " ms");
    delay->store(c.delay_ms);
    const auto from = a.t.shell->events().size();
    auto r = a.call("start_recording", {{"micMuted", false}, {"speakerMuted", false}});
    ASSERT_TRUE(r.ok) << r.error;
    const std::string id = r.value;
    std::this_thread::sleep_for(milliseconds(c.record_ms));
    const auto t0 = steady_clock::now();
    ASSERT_TRUE(a.call("stop_recording").ok);
    const auto stop_took = steady_clock::now() - t0;
    // The stop's own limits: 100 ms, the capture thread, 2 s of grace, about 600 ms of abort, up to
    // 5 s for the save task and 500 ms; the service's recognition is not among them.
    EXPECT_LT(stop_took, seconds(10)) << duration_cast<milliseconds>(stop_took).count() << " ms";

    // Both sources' final results arrive, however late, and every one of them is in the row.
    std::vector<std::string> finals;
    std::string transcript;
    const auto until = steady_clock::now() + seconds(20);
    for (;;) {
      finals = final_lines(*a.t.shell, from);
      auto row = a.row(id);
      transcript = row ? row->transcript.value_or("") : "";
      const bool all_in = std::all_of(finals.begin(), finals.end(),
                                      [&](const std::string& l) { return transcript.find(l) != std::string::npos; });
      if ((has_source(finals, "[Mic] ") && has_source(finals, "[System] ") && all_in) || steady_clock::now() > until)
        break;
      std::this_thread::sleep_for(milliseconds(50));
    }
    EXPECT_TRUE(has_source(finals, "[Mic] ")) << transcript;
    EXPECT_TRUE(has_source(finals, "[System] ")) << transcript;
    for (const auto& l : finals) EXPECT_NE(transcript.find(l), std::string::npos) << l << " missing from:\n" << transcript;
    // The client is done before the next recording starts.
    for (int i = 0; i < 200 && service->open_sessions() > 0; ++i) std::this_thread::sleep_for(milliseconds(50));
  }
  unsetenv("TRANSCRIBE_WS_URL");
  service->shutdown_tx.reset();
  service->app_handle.reset();
}
