// The system back end on this platform: there is no on-device language model, so the model
// reports itself as not available to this device and every reply fails with that reason. Log
// lines go to the system log.
#include "core/model.h"

#include <syslog.h>

#include <atomic>
#include <mutex>

namespace tessary {

namespace {

constexpr const char* kNoModel = "The on-device language model is not available on this system";

class UnavailableSession : public LanguageSession {
 public:
  void stream_response(const std::string&, const std::function<bool(const std::string&)>&) override {
    throw ModelError(kNoModel);
  }
  std::string respond(const std::string&) override { throw ModelError(kNoModel); }
};

class UnavailableModel : public LanguageModel {
 public:
  Availability availability() override { return Availability::device_not_eligible; }
  std::shared_ptr<LanguageSession> create_session(const std::optional<std::string>&) override {
    return std::make_shared<UnavailableSession>();
  }
};

struct Hooks {
  std::mutex m;
  std::shared_ptr<LanguageModel> model;
  LogSink sink;
};

Hooks& hooks() {
  static Hooks h;
  return h;
}

std::atomic<long long> timeout_ms{kSyncTimeout.count()};

}  // namespace

std::shared_ptr<LanguageModel> language_model() {
  static const auto system = std::make_shared<UnavailableModel>();
  auto& h = hooks();
  std::lock_guard l(h.m);
  return h.model ? h.model : system;
}

void set_language_model(std::shared_ptr<LanguageModel> model) {
  auto& h = hooks();
  std::lock_guard l(h.m);
  h.model = std::move(model);
}

void log(LogType type, const std::string& message) {
  LogSink sink;
  {
    auto& h = hooks();
    std::lock_guard l(h.m);
    sink = h.sink;
  }
  if (sink) {
    sink(type, message);
    return;
  }
  syslog(type == LogType::error ? LOG_ERR : LOG_INFO, "%s", message.c_str());
}

void set_log_sink(LogSink sink) {
  auto& h = hooks();
  std::lock_guard l(h.m);
  h.sink = std::move(sink);
}

std::chrono::milliseconds sync_timeout() { return std::chrono::milliseconds(timeout_ms.load()); }
void set_sync_timeout(std::chrono::milliseconds timeout) { timeout_ms = timeout.count(); }

}  // namespace tessary
