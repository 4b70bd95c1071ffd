/*
 * Reports which on-device features are available and reads or changes two backend settings. Both
 * settings share one getter and one setter, which take a constant descriptor holding the key, the
 * accepted values and the messages; the small lambdas in the table choose the descriptor.
 * Availability is asked for again on each call that needs it, so nothing about it is cached here.
 */
#include "commands/tessary/tessary_commands.h"

#include "core/error.h"
#include "core/log.h"
#include "core/settings.h"
#include "tessary/tessary.h"

namespace commands::tessary {

namespace {

using core::json;
using dispatch::Args;
using dispatch::AsyncBody;
using dispatch::Command;
using ::tessary::check_availability;
using ::tessary::FeatureAvailability;
using ::tessary::TessaryStatus;
using ::tessary::to_json;

const auto& log() { return core::module_logger<"tessary">(); }

// One backend setting: its key, its two values (the on-device one needs its feature available)
// and its texts.
struct Backend {
  const char* key;
  const char* fallback;   // always accepted
  const char* on_device;  // accepted when the feature is available
  // Selects which feature of the status governs `on_device`, so the shared functions need no
  // branch per setting.
  const FeatureAvailability TessaryStatus::*feature;
  const char* unavailable_text;
  const char* invalid_text;
  const char* log_text;
};

constexpr Backend kLlm{kLlmBackendKey,
                       "llama_run",
                       "apple_foundation",
                       &TessaryStatus::llm,
                       "On-device language model not available: ",
                       "Invalid LLM backend: ",
                       "LLM backend set to: "};
constexpr Backend kTranscription{kTranscriptionBackendKey,
                                 "whisper",
                                 "apple_speech",
                                 &TessaryStatus::speech,
                                 "On-device speech recognition not available: ",
                                 "Invalid transcription backend: ",
                                 "Transcription backend set to: "};

AsyncBody availability(const Args& a) {
  return [app = a.app()]() -> runtime::Awaitable<json> { co_return to_json(check_availability(app)); };
}

AsyncBody get_backend(const Backend& b, const Args& a) {
  // `b` is captured by reference, which holds only because the descriptors passed in are
  // namespace-scope constants that outlive the coroutine.
  return [app = a.app(), &b]() -> runtime::Awaitable<json> {
    auto store = app->stores().open();
    // A stored string wins as it stands, without a check of the feature's availability.
    if (auto stored = core::settings::read_string(store->get(b.key))) co_return *stored;
    // The computed default is not written back, so until a value is stored the answer follows
    // availability on each call.
    const bool on_device = (check_availability(app).*b.feature).available;
    co_return on_device ? b.on_device : b.fallback;
  };
}

AsyncBody set_backend(const Backend& b, const Args& a) {
  auto value = a.get<std::string>("backend");
  return [app = a.app(), &b, value]() -> runtime::Awaitable<json> {
    // For `kLlm`, "llama_run" passes without a check, "apple_foundation" passes only while its
    // feature is available, and "whisper" throws "Invalid LLM backend: whisper". Nothing is stored
    // before these checks are done.
    if (value == b.on_device) {
      const auto f = check_availability(app).*b.feature;
      if (!f.available) throw core::Error(b.unavailable_text + f.reason);
    } else if (value != b.fallback) {
      throw core::Error(b.invalid_text + value);
    }
    auto store = app->stores().open();
    // Must be read before the set below, because the rollback needs to know whether there was a
    // value at all: an absent key is removed again, not left holding the new value.
    const auto old = store->get(b.key);
    store->set(b.key, value);
    try {
      store->save();
    } catch (...) {
      // The stored value stays what it was.
      if (old)
        store->set(b.key, *old);
      else
        store->remove(b.key);
      // Passes the save error on to the caller after the rollback, so the success line below is
      // not logged.
      throw;
    }
    log()->info("{}{}", b.log_text, value);
    co_return nullptr;
  };
}

}  // namespace

dispatch::CommandTable tessary_commands() {
  return {
      Command::async("check_tessary_availability", availability),
      Command::async("get_llm_backend", [](const Args& a) { return get_backend(kLlm, a); }),
      Command::async("set_llm_backend", [](const Args& a) { return set_backend(kLlm, a); }),
      Command::async("get_transcription_backend", [](const Args& a) { return get_backend(kTranscription, a); }),
      Command::async("set_transcription_backend", [](const Args& a) { return set_backend(kTranscription, a); }),
  };
}

}  // namespace commands::tessary
