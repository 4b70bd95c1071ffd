// The service's default speech backend: the whisper.cpp engine behind the service's model and
// recogniser interfaces.
#include "transcription/server.h"

#include "core/error.h"
#include "transcription/whisper_engine.h"

namespace transcription::server {

namespace {

// Owns one decoder state, which in turn holds the speech context, so a recogniser stays usable
// after the model object it came from is gone.
class WhisperRecognizer : public Recognizer {
 public:
  explicit WhisperRecognizer(std::unique_ptr<whisper_engine::EngineState> st) : st_(std::move(st)) {}
  std::string transcribe(const std::vector<float>& samples, const std::string& language) override {
    return whisper_engine::transcribe_with_state(*st_, samples, language);
  }

 private:
  std::unique_ptr<whisper_engine::EngineState> st_;
};

// The whisper.cpp context behind the service's opaque model.
struct WhisperModel : Model {
  explicit WhisperModel(std::shared_ptr<whisper_engine::SpeechContext> c) : context(std::move(c)) {}
  std::shared_ptr<whisper_engine::SpeechContext> context;
};

class WhisperBackend : public SpeechBackend {
 public:
  std::optional<fs::path> find_model(const core::AppHandle& app) override {
    return whisper_engine::find_best_available_model(app);
  }
  std::shared_ptr<Model> load(const fs::path& path) override {
    // Wrappers are new on each call, but loads of a cached path share one context underneath.
    return std::make_shared<WhisperModel>(whisper_engine::load_model(path));
  }
  std::unique_ptr<Recognizer> create_state(const std::shared_ptr<Model>& model) override {
    // A null model and a model of another backend both give a null pointer here and end in the
    // same error.
    auto* whisper = dynamic_cast<WhisperModel*>(model.get());
    if (!whisper) throw core::Error("not a whisper.cpp model");
    return std::make_unique<WhisperRecognizer>(whisper_engine::EngineState::create(whisper->context));
  }
};

}  // namespace

// The backend has no fields, so one instance serves the whole process; it is made on the first
// call, and the language makes that initialisation happen once even with several threads.
std::shared_ptr<SpeechBackend> whisper_backend() {
  static auto b = std::make_shared<WhisperBackend>();
  return b;
}

}  // namespace transcription::server
