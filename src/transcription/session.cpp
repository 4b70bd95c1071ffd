// A session's messages, audio buffers and recognition: everything of a session but its
// connection, without the WebSocket library.
#include "transcription/server_impl.h"

#include "core/json.h"
#include "core/paths.h"
#include "core/samples.h"

#include <chrono>
#include <cmath>
#include <span>
#include <string_view>
#include <system_error>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace transcription::server {

namespace detail {

namespace {

constexpr float kRmsThreshold = 0.003f;
constexpr float kEnergyThreshold = 0.00001f;
constexpr float kSilenceThreshold = 0.0001f;
// The service's audio arrives at the recogniser's rate, 16 kHz mono.
constexpr std::size_t kServiceRate = 16000;
// Speech ends once 250 ms without voice follow it, judged in blocks of 20 ms.
constexpr std::size_t kPauseBlock = kServiceRate / 50;
constexpr std::size_t kPauseSamples = kServiceRate / 4;

std::int64_t now_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Stats {
  float rms = 0;
  float energy = 0;
};

Stats stats_of(std::span<const float> s) {
  Stats st;
  st.energy = core::mean_square(s);
  st.rms = std::sqrt(st.energy);
  return st;
}

// The voice test of a window or a chunk: the speaker's gates are half the microphone's.
bool has_voice(const Stats& st, bool mic) {
  const float rms_min = mic ? kRmsThreshold : 0.5f * kRmsThreshold;
  const float energy_min = mic ? kEnergyThreshold : 0.5f * kEnergyThreshold;
  return st.rms > rms_min && st.energy > energy_min;
}

float zero_crossing_rate(const std::vector<float>& s) {
  if (s.size() < 2) return 0;
  std::size_t n = 0;
  for (std::size_t i = 1; i < s.size(); ++i)
    if ((s[i - 1] >= 0) != (s[i] >= 0)) ++n;
  return static_cast<float>(n) / static_cast<float>(s.size());
}

// `s` without a UTF-8 sequence cut off at its end.
std::string_view utf8_prefix(std::string_view s) {
  std::size_t n = s.size(), back = 0;
  while (back < 4 && back < n && (static_cast<unsigned char>(s[n - 1 - back]) & 0xC0) == 0x80) ++back;
  if (back < n) {
    const auto lead = static_cast<unsigned char>(s[n - 1 - back]);
    const std::size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (len != back + 1) return s.substr(0, n - 1 - back);
  }
  return s;
}

// Speech work runs at a lower priority than the program's network, audio and window threads, so
// that recognitions (several compute threads each, on whatever audio any client sends) take only
// the CPU that those leave; the compute threads it starts inherit the priority.
void lower_this_threads_priority() {
  thread_local bool lowered = false;
  if (lowered) return;
  lowered = true;
  setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 10);
}

void append_capped(std::deque<float>& buf, const float* data, std::size_t n, std::size_t cap) {
  buf.insert(buf.end(), data, data + n);
  if (buf.size() > cap) buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(buf.size() - cap));
}

}  // namespace

runtime::Awaitable<void> Session::prepare() {
  auto& rt = ctx_->app->runtime();
  std::optional<fs::path> path = ctx_->model_path;
  bool discovered = false;
  if (path) {
    std::error_code ec;
    if (!fs::exists(*path, ec)) path.reset();
  } else {
    auto app = ctx_->app;
    auto be = ctx_->backend;
    auto find = [app, be] { return be->find_model(app); };
    path = co_await rt.spawn_blocking(std::move(find));
    discovered = true;
  }
  if (path) {
    auto be = ctx_->backend;
    auto p = *path;
    auto load = [be, p]() -> std::pair<std::shared_ptr<Model>, std::string> {
      lower_this_threads_priority();
      try {
        return {be->load(p), {}};
      } catch (const std::exception& e) {
        return {nullptr, e.what()};
      }
    };
    auto loaded = co_await rt.spawn_blocking(runtime::BlockingKind::Speech, std::move(load));
    if (loaded.first) {
      model_ = std::move(loaded.first);
      log()->info(discovered ? "Loaded discovered model for session" : "Whisper model loaded once for this session");
    } else {
      log()->warn("{}{}", discovered ? "Failed to load discovered model: " : "Failed to load Whisper model: ",
                  loaded.second);
      // The session goes on without recognition; the page says why instead of a silent transcript.
      try {
        ctx_->app->emit(kModelErrorEvent, core::json{{"model", core::paths::path_text(path->filename())},
                                                     {"error", loaded.second}});
      } catch (const std::exception&) {
      }
    }
  }
  if (model_) {
    // The engine state's buffers take a while to allocate and set up: not on a network thread.
    auto be = ctx_->backend;
    auto model = model_;
    auto create = [be, model]() -> std::pair<std::unique_ptr<Recognizer>, std::string> {
      lower_this_threads_priority();
      try {
        return {be->create_state(model), std::string()};
      } catch (const std::exception& e) {
        return {nullptr, e.what()};
      }
    };
    auto created = co_await rt.spawn_blocking(runtime::BlockingKind::Speech, std::move(create));
    state_ = std::move(created.first);
    if (state_) log()->info("Created Whisper state once for session (will reuse for all transcriptions)");
    else log()->warn("Failed to create Whisper state: {}", created.second);
  }
}

runtime::Awaitable<void> Session::send_result(std::string text, const char* source, bool is_final) {
  std::string out;
  try {
    out = to_json_text(TranscriptionResult{std::move(text), now_millis(), source, is_final});
  } catch (const std::exception&) {
    co_return;
  }
  co_await send_text(std::move(out));
}

runtime::Awaitable<std::optional<std::string>> Session::recognise(std::vector<float> samples, bool log_errors) {
  if (!state_) co_return std::nullopt;
  Recognizer* rec = state_.get();
  auto shared = std::make_shared<std::vector<float>>(std::move(samples));
  // Recognition runs on the speech threads, so that no network thread waits for it and no other
  // client's audio can hold the threads that the program's commands need; the session itself
  // waits, so frames that arrive meanwhile stay queued.
  auto run = [rec, shared]() -> std::pair<bool, std::string> {
    lower_this_threads_priority();
    try {
      return {true, rec->transcribe(*shared, "en")};
    } catch (const std::exception& e) {
      return {false, e.what()};
    }
  };
  auto r = co_await ctx_->app->runtime().spawn_blocking(runtime::BlockingKind::Speech, std::move(run));
  if (!r.first) {
    if (log_errors) log()->warn("Transcription failed: {}", r.second);
    co_return std::nullopt;
  }
  co_return std::move(r.second);
}

runtime::Awaitable<void> Session::recognise_window(std::vector<float> window, bool mic) {
  const Stats st = stats_of(window);
  if (!has_voice(st, mic)) co_return;
  if (mic) {
    const float zcr = zero_crossing_rate(window);
    if (zcr < 0.005f || zcr > 0.3f) log()->debug("Unusual ZCR {:.4f} for potential voice - allowing anyway", zcr);
    log()->debug("Voice detected - transcribing {} mic samples, RMS: {:.4f}", window.size(), st.rms);
  } else {
    log()->debug("Audio detected - transcribing {} speaker samples, RMS: {:.4f}", window.size(), st.rms);
  }
  if (!state_) co_return;
  auto text = co_await recognise(std::move(window), true);
  if (!text) co_return;
  if (text->empty()) {
    log()->debug("Empty transcription result");
    co_return;
  }
  if (is_likely_hallucination(*text)) {
    log()->debug("Filtered {} hallucination: '{}'", mic ? "mic" : "speaker", *text);
    co_return;
  }
  log()->debug("{}{}", mic ? "[Mic] " : "[Speaker] ", *text);
  co_await send_result(std::move(*text), mic ? "mic" : "speaker", false);
}

runtime::Awaitable<void> Session::take_window(Source& src, bool mic) {
  const std::size_t window_size = ctx_->options.window_size;
  auto& buf = src.buffer;
  if (buf.size() < window_size) co_return;
  std::vector<float> window(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(window_size));
  buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(window_size));
  if (buf.empty()) src.speech_pending = false;
  co_await recognise_window(std::move(window), mic);
}

runtime::Awaitable<void> Session::end_of_speech(Source& src, bool mic) {
  src.speech_pending = false;
  if (src.buffer.empty()) co_return;
  std::vector<float> all(src.buffer.begin(), src.buffer.end());
  src.buffer.clear();
  log()->debug("End of speech - {} {} samples buffered", all.size(), mic ? "mic" : "speaker");
  co_await recognise_window(std::move(all), mic);
}

runtime::Awaitable<void> Session::on_tick() {
  ++tick_count_;
  if (tick_count_ % 10 == 0 && ctx_->options.memory_probe)
    ctx_->options.memory_probe("transcription-tick-" + std::to_string(tick_count_));
  co_await take_window(mic_, true);
  co_await take_window(speaker_, false);
}

runtime::Awaitable<void> Session::flush() {
  for (bool mic : {true, false}) {
    auto& buf = (mic ? mic_ : speaker_).buffer;
    if (buf.empty()) continue;
    std::vector<float> all(buf.begin(), buf.end());
    buf.clear();
    auto text = co_await recognise(std::move(all), false);
    if (text && !text->empty()) co_await send_result(std::move(*text), mic ? "mic" : "speaker", true);
  }
  co_await close();
}

void Session::on_binary(const std::vector<float>& samples) {
  append_capped(mic_.buffer, samples.data(), samples.size(), ctx_->options.max_buffer_size);
}

// Continuous speech is recognised in the tick's windows. A pause after speech (a quarter of a
// second without voice, in this chunk or across chunks) ends the utterance: what is buffered is
// recognised at once, so that the last words before a pause do not wait for a window to fill with
// later speech.
runtime::Awaitable<void> Session::on_audio(const std::vector<float>& samples, const std::string& source) {
  if (samples.empty()) co_return;
  const bool mic = source == "mic";
  Source* src = mic ? &mic_ : source == "speaker" ? &speaker_ : nullptr;
  const Stats st = stats_of(samples);
  float peak = 0;
  for (float x : samples) peak = std::max(peak, std::fabs(x));
  log()->debug("Received {} audio chunk, {} samples, RMS: {:.4f}, Max: {:.4f}", source, samples.size(), st.rms, peak);
  if (st.rms < kSilenceThreshold) {
    log()->debug("Ignoring silent audio (RMS {:.4f} < {:.4f})", st.rms, kSilenceThreshold);
  } else if (src) {
    append_capped(src->buffer, samples.data(), samples.size(), ctx_->options.max_buffer_size);
  }
  if (!src) co_return;
  const std::span<const float> all(samples);
  for (std::size_t at = 0; at < all.size(); at += kPauseBlock) {
    const auto block = all.subspan(at, std::min(kPauseBlock, all.size() - at));
    if (has_voice(stats_of(block), mic)) {
      src->speech_pending = true;
      src->pause = 0;
    } else {
      src->pause += block.size();
    }
  }
  if (src->speech_pending && src->pause >= kPauseSamples) co_await end_of_speech(*src, mic);
}

runtime::Awaitable<bool> Session::on_text(TextMessage m) {
  switch (m.kind) {
    case TextMessage::Ping: {
      std::string pong = "pong";
      co_await send_text(std::move(pong));
      break;
    }
    case TextMessage::Start:
      // The client's start message is short; anything longer is logged by its first bytes.
      if (m.size > m.head.size())
        log()->info("WS start received: {}... ({} bytes)", utf8_prefix(m.head), m.size);
      else
        log()->info("WS start received: {}", m.head);
      break;
    case TextMessage::Audio:
      co_await on_audio(m.samples, m.source);
      break;
    case TextMessage::Eos: co_await flush(); co_return false;
    case TextMessage::NotJson:
    case TextMessage::Other: break;
  }
  co_return true;
}

}  // namespace detail

std::string to_json_text(const TranscriptionResult& r) {
  core::ojson j;
  j["text"] = r.text;
  j["timestamp"] = r.timestamp;
  j["source"] = r.source;
  j["is_final"] = r.is_final;
  return j.dump();
}

}  // namespace transcription::server
