// The exported functions: language-model sessions over the back end of core/model.h, with
// streamed deltas, cancellation and the bounded synchronous reply, and the speech entry points,
// whose recogniser this platform does not have.
#include "tessary.h"

#include "core/model.h"
#include "core/text.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace tessary {
namespace {

// A handle is this object's raw address. Reply threads hold a shared pointer to it, so destroying
// the session during a reply frees it only when that thread ends.
struct LLMSessionWrapper : std::enable_shared_from_this<LLMSessionWrapper> {
  std::shared_ptr<LanguageSession> session;
  // Atomic because ai_llm_cancel sets it from the caller's thread while the reply thread reads it.
  std::atomic<bool> cancelled{false};
};

struct SpeechSessionWrapper {
  std::string locale;
  ai_transcript_callback on_transcript = nullptr;
  ai_error_callback on_error = nullptr;
  void* context = nullptr;
};

// Owns the sessions behind the raw handles given to C callers. A handle stays valid until
// remove(), which ignores one it does not know.
template <class T>
struct Registry {
  std::mutex lock;
  std::map<void*, std::shared_ptr<T>> sessions;

  void* add(std::shared_ptr<T> s) {
    void* handle = s.get();
    std::lock_guard l(lock);
    sessions.emplace(handle, std::move(s));
    return handle;
  }
  void remove(void* handle) {
    // Declared before the guard, so it is destroyed after the guard: a session's destructor never
    // runs with the registry locked.
    std::shared_ptr<T> dropped;  // released after the lock
    std::lock_guard l(lock);
    auto it = sessions.find(handle);
    if (it == sessions.end()) return;
    dropped = std::move(it->second);
    sessions.erase(it);
  }
};

Registry<LLMSessionWrapper>& llm_sessions() {
  static Registry<LLMSessionWrapper> r;
  return r;
}
Registry<SpeechSessionWrapper>& speech_sessions() {
  static Registry<SpeechSessionWrapper> r;
  return r;
}

int32_t availability_code(Availability a) {
  switch (a) {
    case Availability::available: return 0;
    case Availability::not_enabled: return 2;
    case Availability::model_not_ready: return 3;
    // Covers both device_not_eligible and other.
    default: return 1;
  }
}

// The locale of the environment as an identifier such as "en_US".
std::string current_locale() {
  // The first variable that is set and not empty decides, in this order.
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (!v || !*v) continue;
    std::string id(v);
    // Cuts the encoding and modifier: "de_DE.UTF-8@euro" becomes "de_DE", and "C.UTF-8" becomes
    // "C", which the next line maps.
    id = id.substr(0, id.find_first_of(".@"));
    if (id == "C" || id == "POSIX") return "en_US_POSIX";
    return id;
  }
  return "en_US_POSIX";
}

// Runs on its own thread, where the callbacks are called too. The model sends the whole text so
// far each time, so only the part past the characters already counted is passed on: after "Hel",
// the snapshot "Hello" gives "lo".
void stream_reply(std::shared_ptr<LLMSessionWrapper> s, std::string prompt, ai_token_callback on_token,
                  ai_error_callback on_error, void* context) {
  s->cancelled = false;
  std::string previous;
  std::size_t previous_chars = 0;
  try {
    s->session->stream_response(prompt, [&](const std::string& snapshot) {
      // Cancelling takes effect at the next snapshot; returning false makes the model stop.
      if (s->cancelled) return false;
      const std::string delta = text::drop_characters(snapshot, previous_chars);
      // The text pointer is valid only during the call, so the receiver must copy what it keeps.
      if (!delta.empty()) on_token(delta.c_str(), 0, context);
      previous = snapshot;
      previous_chars = text::count_characters(previous);
      return true;
    });
  } catch (const std::exception& e) {
    log(LogType::error, std::string("Tessary: LLM error: ") + e.what());
    // A failure ends the reply here, without the closing on_token call.
    if (on_error) on_error(e.what(), context);
    return;
  }
  // The empty text with flag 1 marks the end, after a cancelled reply as well as a complete one.
  on_token("", 1, context);
  log(LogType::info, "Tessary: Streaming response completed");
}

// What the synchronous reply and its task share.
struct SyncCell {
  std::mutex m;
  std::condition_variable cv;
  bool signalled = false;
  // Stays empty when the model threw, which the waiting caller turns into null.
  std::optional<std::string> result;
};

}  // namespace
}  // namespace tessary

using namespace tessary;

extern "C" {

int32_t ai_llm_check_availability(void) { return availability_code(language_model()->availability()); }

ai_session_t ai_llm_create_session(const char* instructions) {
  std::optional<std::string> text;
  // Empty instructions count as none, the same as null.
  if (instructions && *instructions) text = text::from_c(instructions);
  auto s = std::make_shared<LLMSessionWrapper>();
  s->session = language_model()->create_session(text);
  void* handle = llm_sessions().add(std::move(s));
  log(LogType::info, "Tessary: LLM session created");
  return handle;
}

void ai_llm_destroy_session(ai_session_t session) {
  if (!session) return;
  llm_sessions().remove(session);
  log(LogType::info, "Tessary: LLM session destroyed");
}

// Returns 0 once the thread is started; later failures arrive through `on_error`. The prompt is
// copied first, so the caller may free it on return, but `context` must stay valid until the reply
// has ended.
int32_t ai_llm_respond_streaming(ai_session_t session, const char* prompt, ai_token_callback on_token,
                                 ai_error_callback on_error, void* context) {
  if (!session || !prompt || !on_token) return -1;
  std::string text = text::from_c(prompt);
  log(LogType::info, "Tessary: Starting streaming response for prompt: " + text::first_characters(text, 50));
  auto s = static_cast<LLMSessionWrapper*>(session)->shared_from_this();
  std::thread(stream_reply, std::move(s), std::move(text), on_token, on_error, context).detach();
  return 0;
}

// Returns null on bad arguments, a model error or a timeout. Otherwise the caller owns the text
// and releases it with ai_free_string.
char* ai_llm_respond_sync(ai_session_t session, const char* prompt) {
  if (!session || !prompt) return nullptr;
  auto s = static_cast<LLMSessionWrapper*>(session)->shared_from_this();
  // Shared with the thread, because after a timeout this function returns while the thread may
  // still be working and will write its result here.
  auto cell = std::make_shared<SyncCell>();
  std::thread([s, cell, text = text::from_c(prompt)] {
    std::optional<std::string> reply;
    try {
      reply = s->session->respond(text);
    } catch (const std::exception& e) {
      log(LogType::error, std::string("Tessary: Sync LLM error: ") + e.what());
    }
    std::lock_guard l(cell->m);
    cell->result = std::move(reply);
    cell->signalled = true;
    cell->cv.notify_all();
  }).detach();
  std::unique_lock l(cell->m);
  // The predicate covers a reply that finished before the wait began, and wakeups without a
  // signal.
  cell->cv.wait_for(l, sync_timeout(), [&] { return cell->signalled; });
  if (!cell->signalled || !cell->result) return nullptr;
  return strdup(cell->result->c_str());  // cut at an inner NUL, as a C text must be
}

// Only sets a flag that the streaming reply reads; ai_llm_respond_sync does not look at it.
void ai_llm_cancel(ai_session_t session) {
  if (!session) return;
  static_cast<LLMSessionWrapper*>(session)->cancelled = true;
  log(LogType::info, "Tessary: LLM cancelled");
}

// No speech recogniser exists on this platform, so speech is reported as not available (the
// device is not eligible) rather than as available.
int32_t ai_speech_check_availability(void) { return 1; }

int32_t ai_speech_check_assets(void) { return 0; }

ai_session_t ai_speech_create_session(const char* locale) {
  auto s = std::make_shared<SpeechSessionWrapper>();
  s->locale = locale ? text::from_c(locale) : current_locale();
  // Copied because `s` is moved into the registry before the log line needs the locale.
  const std::string id = s->locale;
  void* handle = speech_sessions().add(std::move(s));
  log(LogType::info, "Tessary: Speech session created for locale: " + id);
  return handle;
}

void ai_speech_destroy_session(ai_session_t session) {
  if (!session) return;
  speech_sessions().remove(session);
  log(LogType::info, "Tessary: Speech session destroyed");
}

// Returns -1 on every path. The caller learns of the failure from that value alone, since
// `on_error` is stored but not called here.
int32_t ai_speech_start(ai_session_t session, ai_transcript_callback on_transcript, ai_error_callback on_error,
                        void* context) {
  if (!session) return -1;
  auto* s = static_cast<SpeechSessionWrapper*>(session);
  s->on_transcript = on_transcript;
  s->on_error = on_error;
  s->context = context;
  log(LogType::error, "Tessary: Failed to start speech: SpeechAnalyzer requires macOS 26 SDK (not yet available)");
  return -1;
}

// Only checks the arguments: 0 when they are usable, -1 for a null or a count below 1. The samples
// are not kept.
int32_t ai_speech_feed_audio(ai_session_t session, const float* samples, int32_t count) {
  return session && samples && count >= 1 ? 0 : -1;
}

void ai_speech_end_audio(ai_session_t session) {
  if (session) log(LogType::info, "Tessary: End of audio signaled");
}

void ai_speech_stop(ai_session_t session) {
  if (session) log(LogType::info, "Tessary: Speech recognition stopped");
}

// Matches the strdup in ai_llm_respond_sync; null is allowed.
void ai_free_string(char* text) { std::free(text); }

}  // extern "C"
