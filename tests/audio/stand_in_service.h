// The real transcription service on an ephemeral port with a stand-in recogniser, and a
// recording's streaming client pointed at it.
#pragma once

#include "recording_fixture.h"
#include "transcription/server.h"

#include <fstream>
#include <functional>

namespace testsupport {

namespace server = transcription::server;

// The service's recogniser, replaced by `answer` (which may take its time).
class StandInRecognizer : public server::Recognizer {
 public:
  using Answer = std::function<std::string(const std::vector<float>&)>;
  explicit StandInRecognizer(Answer answer) : answer_(std::move(answer)) {}
  std::string transcribe(const std::vector<float>& samples, const std::string&) override { return answer_(samples); }

 private:
  Answer answer_;
};

class StandInBackend : public server::SpeechBackend {
 public:
  StandInBackend(std::filesystem::path model, StandInRecognizer::Answer answer)
      : model_(std::move(model)), answer_(std::move(answer)) {}
  std::optional<std::filesystem::path> find_model(const core::AppHandle&) override { return model_; }
  std::shared_ptr<server::Model> load(const std::filesystem::path&) override { return std::make_shared<server::Model>(); }
  std::unique_ptr<server::Recognizer> create_state(const std::shared_ptr<server::Model>&) override {
    return std::make_unique<StandInRecognizer>(answer_);
  }

 private:
  std::filesystem::path model_;
  StandInRecognizer::Answer answer_;
};

// The real service on an ephemeral port with a stand-in recogniser; the recording's client is
// pointed at it.
struct StandInService {
  StandInService(testsupport::RecordingApp& a, StandInRecognizer::Answer answer) {
    const auto model = a.t.dir.path() / "stand-in.bin";
    std::ofstream(model) << "model";
    service->app_handle = a.t.app;
    service->port = 0;
    service->backend = std::make_shared<StandInBackend>(model, std::move(answer));
    a.t.rt->block_on(service->start());
    const std::string url = "ws://127.0.0.1:" + std::to_string(service->bound_port()) + "/transcribe";
    setenv("TRANSCRIBE_WS_URL", url.c_str(), 1);
  }
  ~StandInService() {
    unsetenv("TRANSCRIBE_WS_URL");
    service->shutdown_tx.reset();
    service->app_handle.reset();
  }
  std::shared_ptr<server::TranscriptionServer> service = std::make_shared<server::TranscriptionServer>();
};

}  // namespace testsupport
