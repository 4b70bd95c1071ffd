// What the library's sessions stand on: the system language model (a back end), the log, and
// the wait of the synchronous reply. The library uses the system back end; tests install their
// own through the setters.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace tessary {

enum class Availability { available, device_not_eligible, not_enabled, model_not_ready, other };

// A failure of the model while replying; its text is the localised description.
class ModelError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class LanguageSession {
 public:
  virtual ~LanguageSession() = default;
  // Streams the reply: each snapshot holds the whole text so far. Stops when `on_snapshot`
  // returns false. Throws ModelError.
  virtual void stream_response(const std::string& prompt, const std::function<bool(const std::string&)>& on_snapshot) = 0;
  // The whole reply. Throws ModelError.
  virtual std::string respond(const std::string& prompt) = 0;
};

class LanguageModel {
 public:
  virtual ~LanguageModel() = default;
  virtual Availability availability() = 0;
  // A session with the given instructions (none when empty).
  virtual std::shared_ptr<LanguageSession> create_session(const std::optional<std::string>& instructions) = 0;
};

enum class LogType { info, error };

using LogSink = std::function<void(LogType, const std::string& message)>;

// The back end in use: the system's unless one was installed.
std::shared_ptr<LanguageModel> language_model();
void set_language_model(std::shared_ptr<LanguageModel> model);  // null: the system's again
// Every log line of the library (each begins with "Tessary: "); the system log by default.
void log(LogType type, const std::string& message);
void set_log_sink(LogSink sink);  // empty: the system log again
// How long the synchronous reply waits (60 s unless changed).
inline constexpr std::chrono::milliseconds kSyncTimeout{60000};
std::chrono::milliseconds sync_timeout();
void set_sync_timeout(std::chrono::milliseconds timeout);

}  // namespace tessary
