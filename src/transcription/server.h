// The local transcription service: an HTTP server on the loopback interface whose "/transcribe"
// route upgrades to a WebSocket, where each connection is one session that buffers the client's
// microphone and speaker samples, recognises 4-second windows that hold voice every 3 seconds and
// answers with JSON results; "/health" answers "OK".
#pragma once

// The transcription service serves only the program's own client: an upgrade that carries an Origin
// (every browser page sends one) or a Host other than 127.0.0.1 or localhost with its port is
// answered 403; at most `kMaxSessions` (8) sessions run at once, an upgrade beyond them is answered
// 503 and the client backs off and retries; a message over `kMaxMessageBytes` (160000 samples in
// the client's longest form) is refused by what its frame header announces, with the close code
// 1009, and the rest of it is never read. Messages are read as their pieces arrive
// (`transcription/audio_message.h`), without the whole text or a JSON tree: audio numbers go
// straight into samples, with the result of a whole JSON reading.
//
// Continuous speech is recognised in those windows; a source's speech that a pause follows (a
// quarter of a second without voice, judged in 20 ms blocks of the chunks as they arrive, silent
// chunks included though they are not buffered) is recognised at once, all that the source has
// buffered, and answered like a window: the last words before a pause never wait for later sound.
//
// A recording's start whose service cannot listen (another program holds 8765) sends
// "transcription-service-error" {"error"}; the page says there is no live transcript and why, and
// the next start tries again.

#include "core/app.h"
#include "core/json.h"
#include "runtime/runtime.h"
#include "runtime/sync.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace transcription::server {

namespace fs = std::filesystem;

inline constexpr std::uint16_t kDefaultPort = 8765;
inline constexpr const char* kGreeting = "Transcription server connected";
// Sent to the page when a session's speech model cannot be loaded (damaged, not supported,
// unreadable): {"model": file name, "error": the load failure's text}. The session runs on without
// recognition.
inline constexpr const char* kModelErrorEvent = "speech-model-error";
// Sent to the page when a recording's start could not start the service (its port taken by
// another program): {"error": why}. That recording has no live transcription.
inline constexpr const char* kServiceErrorEvent = "transcription-service-error";

struct TranscriptionResult {
  std::string text;
  std::int64_t timestamp = 0;
  std::string source;
  bool is_final = false;
};
// The compact JSON text with the keys in the order text, timestamp, source, is_final. Throws
// when the text cannot be serialised (invalid UTF-8).
std::string to_json_text(const TranscriptionResult& r);

// One session's recogniser: the engine state created once from the session's model.
class Recognizer {
 public:
  virtual ~Recognizer() = default;
  // Trimmed text of the samples; throws core::Error on a failure.
  virtual std::string transcribe(const std::vector<float>& samples, const std::string& language) = 0;
};

// A loaded speech model, shared by the sessions that use it. Opaque to the service: each backend
// derives its own and is the only one to look inside.
class Model {
 public:
  virtual ~Model() = default;
};

// How sessions find, load and use speech models. The default is the whisper.cpp engine; tests
// substitute their own.
class SpeechBackend {
 public:
  virtual ~SpeechBackend() = default;
  virtual std::optional<fs::path> find_model(const core::AppHandle& app) = 0;
  // A loaded model, shared; throws core::Error.
  virtual std::shared_ptr<Model> load(const fs::path& path) = 0;
  // The session's recogniser for a loaded model; throws core::Error.
  virtual std::unique_ptr<Recognizer> create_state(const std::shared_ptr<Model>& model) = 0;
};
std::shared_ptr<SpeechBackend> whisper_backend();

// The largest message the service reads: an audio message of as many samples as a source's buffer
// keeps (160000), each written in its longest form by the client (24 bytes with its comma), and
// its other keys. The client's own messages of 8000 samples stay under 200 KB.
inline constexpr std::size_t kMaxMessageBytes = 160000 * 24 + 4096;
// Sessions at once: a recording needs one (two while the last one's end is transcribed); an
// upgrade beyond them is answered 503 and the client retries.
inline constexpr int kMaxSessions = 8;

// Session tuning; the defaults are the service's real values.
struct SessionOptions {
  std::chrono::milliseconds tick_period{3000};
  std::size_t window_size = 64000;
  std::size_t max_buffer_size = 160000;
  // Largest WebSocket message read; a bigger one closes the connection (code 1009) unread.
  std::size_t max_message_bytes = kMaxMessageBytes;
  int max_sessions = kMaxSessions;
  // Bytes of whole messages read ahead of the session; beyond them the reader stops reading, so
  // the client's sends wait instead of its audio being dropped.
  std::size_t max_read_ahead_bytes = 4u << 20;
  // A connection that has not sent a whole HTTP request (or taken its answer) within this is closed.
  std::chrono::milliseconds http_idle_timeout{30000};
  // Called with "transcription-tick-<n>" on every tenth tick (the memory logger).
  std::function<void(const std::string&)> memory_probe;
};

struct TranscriptionServer {
  std::optional<runtime::OneShotSender<std::monostate>> shutdown_tx;
  core::AppHandle app_handle;
  std::optional<fs::path> model_path;
  std::uint16_t port = kDefaultPort;
  // Not part of the record the core fills: the engine and the session tuning.
  std::shared_ptr<SpeechBackend> backend = whisper_backend();
  SessionOptions options;

  // Resolves the model, binds 127.0.0.1:<port> and serves until `shutdown_tx` fires or is
  // dropped. Throws core::Error when the listener cannot be bound. Port 0 binds an ephemeral port;
  // `bound_port` then tells which.
  runtime::Awaitable<void> start();
  std::uint16_t bound_port() const { return bound_port_; }
  // Sessions of this server that have not ended yet.
  int open_sessions() const { return live_sessions_->load(); }

 private:
  std::uint16_t bound_port_ = 0;
  std::shared_ptr<std::atomic<int>> live_sessions_ = std::make_shared<std::atomic<int>>(0);
};

// The hallucination filter: true for texts that the recogniser typically makes up from noise.
bool is_likely_hallucination(const std::string& text);

// The start hook of the recording start: when the state holds no server yet, builds one on port
// 8765, starts it and returns it (the caller stores it); null when it could not be bound, so the
// next recording tries again, after logging why and sending kServiceErrorEvent to the page.
// `memory_probe` becomes the sessions' tenth-tick memory logger.
runtime::Awaitable<std::shared_ptr<TranscriptionServer>> start_transcription_service(
    core::AppHandle app, std::function<void(const std::string&)> memory_probe = {});

}  // namespace transcription::server
