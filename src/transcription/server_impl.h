// The transcription server's own parts, shared by its source files and used nowhere else: what
// every connection is given, and a session's audio, recognition and results apart from its
// connection. The WebSocket side (`websocket_accept.cpp`, `websocket_session.cpp`,
// `websocket_reader.cpp`) and the HTTP listener (`server.cpp`) are the only files that include
// Beast, so its templates are compiled there and nowhere else.
#pragma once

#include "core/app.h"
#include "core/log.h"
#include "transcription/audio_message.h"
#include "transcription/server.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace transcription::server::detail {

inline const std::shared_ptr<spdlog::logger>& log() { return core::module_logger<"transcription::server">(); }

struct RouteContext {
  core::AppHandle app;
  std::optional<fs::path> model_path;
  std::shared_ptr<SpeechBackend> backend;
  SessionOptions options;
  std::shared_ptr<std::atomic<int>> live_sessions;
  std::uint16_t port = 0;  // the bound port, which the Host of an upgrade must name
  // Upgrades admitted whose session has not ended yet.
  mutable std::atomic<int> admitted{0};
};

// One session: the client's microphone and speaker samples, the session's recogniser and the
// results it answers. The connection that carries it implements sending and closing.
class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(std::shared_ptr<const RouteContext> ctx) : ctx_(std::move(ctx)) { ++*ctx_->live_sessions; }
  virtual ~Session() { --*ctx_->live_sessions; }

 protected:
  runtime::Awaitable<void> prepare();
  // False when the session ends.
  runtime::Awaitable<bool> on_text(TextMessage m);
  void on_binary(const std::vector<float>& samples);
  runtime::Awaitable<void> on_tick();
  runtime::Awaitable<void> send_result(std::string text, const char* source, bool is_final);
  // The state goes before the model it was created from.
  void release_model() {
    state_.reset();
    model_.reset();
  }

  // The connection's part: one text message to the client, and the closing handshake.
  virtual runtime::Awaitable<void> send_text(std::string text) = 0;
  virtual runtime::Awaitable<void> close() = 0;

  std::shared_ptr<const RouteContext> ctx_;

 private:
  // One source's samples not yet taken, oldest first; whether voice came since they were last
  // taken whole, and how many samples without voice came last.
  struct Source {
    std::deque<float> buffer;
    bool speech_pending = false;
    std::size_t pause = 0;
  };

  runtime::Awaitable<void> on_audio(const std::vector<float>& samples, const std::string& source);
  runtime::Awaitable<void> flush();
  runtime::Awaitable<void> take_window(Source& src, bool mic);
  runtime::Awaitable<void> end_of_speech(Source& src, bool mic);
  // The voice test, recognition, filter and result of one window.
  runtime::Awaitable<void> recognise_window(std::vector<float> window, bool mic);
  runtime::Awaitable<std::optional<std::string>> recognise(std::vector<float> samples, bool log_errors);

  Source mic_;
  Source speaker_;
  std::shared_ptr<Model> model_;
  std::unique_ptr<Recognizer> state_;
  std::uint32_t tick_count_ = 0;
};

}  // namespace transcription::server::detail
