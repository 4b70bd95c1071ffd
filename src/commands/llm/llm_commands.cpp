/*
 * Builds the assistant's command table. A handler reads its arguments when it is called and
 * returns a coroutine body that does the work later on its own copies. The five generation
 * commands differ only in where the transcript comes from and how the prompt is built: they fill a
 * `Generation` and share one path through the switch, the blank check, the model selection,
 * inference on the blocking pool and the completion event. Downloads run on the network pool and
 * report through events. The switch sits in the application's store, while the selected model is
 * state of the inference module, cleared by unloading, by switching off and by deleting the
 * selected file.
 */
#include "commands/llm/llm_commands.h"
#include "commands/llm/log.h"

#include "core/error.h"
#include "core/log.h"
#include "commands/llm/assistant.h"
#include "llm/inference.h"
#include "llm/models.h"
#include "llm/prompts.h"

#include <functional>
#include <optional>
#include <string_view>

namespace commands::llm {

namespace {

using core::json;
using dispatch::Args;
using dispatch::AsyncBody;
using dispatch::Command;
using ::llm::models::LLMModel;
using ::llm::models::LLMModelManager;
namespace inference = ::llm::inference;
namespace prompts = ::llm::prompts;

// Runs `f` on the runtime's blocking pool and resumes with its value (or its exception).
template <class F>
runtime::Awaitable<std::invoke_result_t<F&>> blocking(const core::AppHandle& app, F f) {
  // The job is moved into the pool's operation, so whatever it uses must be captured by value or
  // outlive the wait. Callers here capture copies of the handle and the arguments.
  auto op = app->runtime().spawn_blocking(std::move(f));
  co_return co_await std::move(op);
}

// True when `s` holds only white space in Unicode's sense (the White_Space property: ASCII
// blanks, NEL, no-break spaces, the typographic spaces, line and paragraph separators), as the
// blank-transcript checks mean it.
bool blank(std::string_view s) {
  // Decodes one code point per turn and steps on by its length `n`. The first one that is not
  // white space settles the answer, so ordinary speech is decided at its first letter.
  for (std::size_t i = 0; i < s.size();) {
    // Bytes are read as unsigned: where char is signed, 0xC2 would be negative and the `< 0x80`
    // test below would take it for ASCII.
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    // The bound is tested before the byte is read, so a sequence cut off at the end of the text
    // fails the length tests instead of reading past it.
    const auto cont = [&](std::size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
    char32_t cp;
    std::size_t n;
    if (b(0) < 0x80) {
      cp = b(0), n = 1;
    } else if ((b(0) & 0xE0) == 0xC0 && cont(1)) {
      // Five bits of the lead byte and six of the next: C2 A0 gives 0x02 << 6 | 0x20 = 0xA0, the
      // no-break space.
      cp = (b(0) & 0x1F) << 6 | (b(1) & 0x3F), n = 2;
    } else if ((b(0) & 0xF0) == 0xE0 && cont(1) && cont(2)) {
      // Four bits, then six and six: E2 80 89 gives 0x2000 | 0 | 0x09 = 0x2009, inside the
      // typographic range, and E3 80 80 gives 0x3000, the highest value accepted.
      cp = (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F), n = 3;
    } else {
      // Malformed and truncated sequences end here as well and count as text.
      return false;  // no white space lies beyond U+3000
    }
    const bool ws = cp == ' ' || (cp >= 0x09 && cp <= 0x0D) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
                    (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
                    cp == 0x3000;
    if (!ws) return false;
    i += n;
  }
  // An empty string skips the loop and lands here, so an empty transcript is refused like one made
  // of blanks.
  return true;
}

AsyncBody available_models(const Args& a) {
  // The captures live in the closure, not in the coroutine's frame, so whoever calls a body must
  // keep it alive until its awaitable has finished. This holds for the capturing bodies below too.
  return [app = a.app()]() -> runtime::Awaitable<json> {
    auto mm = LLMModelManager::create(app);
    // The static catalogue is joined with the disk here: `installed` is asked for each entry when
    // the command runs, so a download or deletion shows at the next call.
    json out = json::array();
    for (const auto& m : LLMModel::available_models())
      out.push_back(json{{"name", m.name},
                         {"file_name", m.file_name},
                         {"size_mb", m.size_mb},
                         {"parameters", m.parameters},
                         {"description", m.description},
                         {"installed", mm.is_model_installed(m.file_name)}});
    co_return out;
  };
}

AsyncBody model_installed(const Args& a) {
  auto name = a.get<std::string>("fileName");
  return [app = a.app(), name]() -> runtime::Awaitable<json> {
    co_return LLMModelManager::create(app).is_model_installed(name);
  };
}

AsyncBody delete_model(const Args& a) {
  auto name = a.get<std::string>("fileName");
  return [app = a.app(), name]() -> runtime::Awaitable<json> {
    // A selected model whose path names this file is forgotten first, whatever follows.
    if (auto selected = inference::get_loaded_model_name(); selected && selected->find(name) != std::string::npos)
      inference::unload_model();
    LLMModelManager::create(app).delete_model(name);
    co_return nullptr;
  };
}

json progress_payload(const std::string& model, std::uint64_t downloaded, std::uint64_t total) {
  return json{{"downloaded", downloaded},
              {"model", model},
              {"percent", ::models::download_percent(downloaded, total)},
              {"total", total}};
}

AsyncBody download_model(const Args& a) {
  auto name = a.get<std::string>("fileName");
  return [app = a.app(), name]() -> runtime::Awaitable<json> {
    // Only a file name found in the catalogue can be downloaded. The entry is copied out of the
    // list because the job needs it after the loop is over.
    std::optional<LLMModel> entry;
    for (auto& m : LLMModel::available_models())
      if (m.file_name == name) entry = m;
    if (!entry) throw core::Error("Model " + name + " not found");
    auto mm = LLMModelManager::create(app);
    // Runs on a pool thread and hands its outcome back as text: empty for success, otherwise the
    // message, which the coroutine throws again as core::Error.
    auto job = [app, mm, entry = *entry]() -> std::string {
      try {
        // The references reach the job's own copies of `app` and `entry`, which last as long as
        // the job. Progress is emitted from the pool's thread, not from the coroutine.
        mm.download_model(entry, [&](std::uint64_t done, std::uint64_t total) {
          log()->debug("LLM download progress: {}/{}", done, total);
          app->emit(kDownloadProgressEvent, progress_payload(entry.file_name, done, total));
        });
        return {};
      } catch (const std::exception& e) {
        const std::string text = core::error_text(e);
        // An exception without text must not come back empty, since the coroutine would read that
        // as a finished download.
        return text.empty() ? std::string("Download failed") : text;
      }
    };
    const std::string error = co_await app->runtime().spawn_blocking(runtime::BlockingKind::Network, std::move(job));
    if (!error.empty()) throw core::Error(error);
    co_return nullptr;
  };
}

AsyncBody unload(const Args&) {
  return []() -> runtime::Awaitable<json> {
    inference::unload_model();
    co_return nullptr;
  };
}

AsyncBody status(const Args& a) {
  return [app = a.app()]() -> runtime::Awaitable<json> {
    const bool enabled = is_llm_enabled(app);
    const bool loaded = inference::is_model_loaded();
    const auto name = inference::get_loaded_model_name();
    // `model_name` is null when no model is selected. The memory figure is a fixed number given
    // whenever a model is loaded, not a measurement.
    co_return json{{"enabled", enabled},
                   {"model_loaded", loaded},
                   {"model_name", name ? json(*name) : json(nullptr)},
                   {"ram_usage_mb", loaded ? json(1500) : json(nullptr)}};
  };
}

AsyncBody enabled(const Args& a) {
  return [app = a.app()]() -> runtime::Awaitable<json> { co_return is_llm_enabled(app); };
}

AsyncBody set_enabled(const Args& a) {
  auto on = a.get<bool>("enabled");
  return [app = a.app(), on]() -> runtime::Awaitable<json> {
    auto store = app->stores().open();
    store->set(kEnabledKey, on);
    // The choice is stored before the model is touched. Switching on loads nothing: the model is
    // picked by `ensure_model_loaded` at the next generation.
    store->save();
    log()->info("LLM feature {}", on ? "enabled" : "disabled");
    if (!on) inference::unload_model();
    co_return nullptr;
  };
}

// Where a generation command's transcript comes from, and how its prompt is built from it.
struct Generation {
  // Its presence picks the source: when it is set, `transcript` is ignored.
  std::optional<std::string> recording_id;  // else the page's `transcript`
  std::string transcript;
  // The view is valid only during the call, so the builder must return a string that owns its
  // text.
  std::function<std::string(std::string_view transcript)> prompt;
};

// Both parameters are taken by value so that they live in the coroutine's frame across its
// suspensions. Any failed step throws, which skips the later ones.
runtime::Awaitable<json> generate(core::AppHandle app, Generation g) {
  if (!is_llm_enabled(app)) throw core::Error("Local AI is not enabled. Enable it in Settings > AI.");
  std::string transcript;
  if (g.recording_id) {
    transcript = load_transcript_for_recording(app, *g.recording_id);
    // The two branches refuse a blank transcript with different texts: a recording's is final, a
    // live one may still fill up.
    if (blank(transcript)) throw core::Error("Transcript is empty");
  } else {
    transcript = std::move(g.transcript);
    if (blank(transcript)) throw core::Error("No transcript yet - wait for some speech to be transcribed");
  }
  // Comes after the checks, so a refused request does not change the model selection.
  ensure_model_loaded(app);
  // The prompt is built here, before the job goes to the pool, and the job owns the finished
  // string.
  auto job = [prompt = g.prompt(transcript), app]() { return inference::generate_with_callback(prompt, app); };
  co_await blocking(app, std::move(job));
  // Reached only when generation returned normally: an exception from the job resurfaces at the
  // await above and no completion event is sent.
  app->emit(kCompleteEvent, nullptr);
  co_return nullptr;
}

AsyncBody summarize(const Args& a) {
  auto id = a.get<std::string>("recordingId");
  auto style = a.opt<std::string>("style");
  return [app = a.app(), id, style]() -> runtime::Awaitable<json> {
    // g++ 12 mishandles a braced temporary passed to a coroutine: name it and the awaitable.
    Generation g{id, {}, [style](std::string_view t) { return prompts::summarize_prompt(t, style); }};
    auto op = generate(app, std::move(g));
    co_return co_await std::move(op);
  };
}

AsyncBody action_items(const Args& a) {
  auto id = a.get<std::string>("recordingId");
  return [app = a.app(), id]() -> runtime::Awaitable<json> {
    // g++ 12 mishandles a braced temporary passed to a coroutine: name it and the awaitable.
    Generation g{id, {}, [](std::string_view t) { return prompts::action_items_prompt(t); }};
    auto op = generate(app, std::move(g));
    co_return co_await std::move(op);
  };
}

AsyncBody ask(const Args& a) {
  auto id = a.get<std::string>("recordingId");
  auto q = a.get<std::string>("question");
  return [app = a.app(), id, q]() -> runtime::Awaitable<json> {
    // g++ 12 mishandles a braced temporary passed to a coroutine: name it and the awaitable.
    Generation g{id, {}, [q](std::string_view t) { return prompts::question_prompt(t, q); }};
    auto op = generate(app, std::move(g));
    co_return co_await std::move(op);
  };
}

AsyncBody live_summarize(const Args& a) {
  auto t = a.get<std::string>("transcript");
  return [app = a.app(), t]() -> runtime::Awaitable<json> {
    // g++ 12 mishandles a braced temporary passed to a coroutine: name it and the awaitable.
    Generation g{std::nullopt, t, [](std::string_view x) { return prompts::live_summary_prompt(x); }};
    // No recording is named, so the transcript sent by the page is used and no file is read for
    // it.
    auto op = generate(app, std::move(g));
    co_return co_await std::move(op);
  };
}

AsyncBody live_ask(const Args& a) {
  auto t = a.get<std::string>("transcript");
  auto q = a.get<std::string>("question");
  return [app = a.app(), t, q]() -> runtime::Awaitable<json> {
    // g++ 12 mishandles a braced temporary passed to a coroutine: name it and the awaitable.
    Generation g{std::nullopt, t, [q](std::string_view x) { return prompts::live_question_prompt(x, q); }};
    auto op = generate(app, std::move(g));
    co_return co_await std::move(op);
  };
}

AsyncBody load_history(const Args& a) {
  auto id = a.get<std::string>("recordingId");
  return [app = a.app(), id]() -> runtime::Awaitable<json> {
    auto job = [app, id] { return load_chat_history(app, id); };
    auto messages = co_await blocking(app, std::move(job));
    // Starting from an array makes an empty history answer as [] and not as null.
    json out = json::array();
    for (const auto& m : messages) out.push_back(to_json(m));
    co_return out;
  };
}

AsyncBody save_history(const Args& a) {
  auto id = a.get<std::string>("recordingId");
  auto messages = a.get<std::vector<ChatMessage>>("messages");
  return [app = a.app(), id, messages]() -> runtime::Awaitable<json> {
    auto job = [app, id, messages] {
      save_chat_history(app, id, messages);
      // A dummy value that gives the job a result to hand back; the await below drops it.
      return 0;
    };
    co_await blocking(app, std::move(job));
    co_return nullptr;
  };
}

AsyncBody append_message(const Args& a) {
  auto id = a.get<std::string>("recordingId");
  auto role = a.get<std::string>("role");
  auto content = a.get<std::string>("content");
  return [app = a.app(), id, role, content]() -> runtime::Awaitable<json> {
    // Reading arguments was done outside, so the job carries its own strings and depends on
    // nothing in the handler's `Args`.
    auto job = [app, id, role, content] {
      append_chat_message(app, id, role, content);
      return 0;
    };
    co_await blocking(app, std::move(job));
    co_return nullptr;
  };
}

}  // namespace

// The strings are the names the page calls by, so renaming one breaks its callers, while the
// handler names are free to change.
dispatch::CommandTable llm_commands() {
  return {
      Command::async("get_available_llm_models", available_models),
      Command::async("is_llm_model_installed", model_installed),
      Command::async("delete_llm_model", delete_model),
      Command::async("download_llm_model", download_model),
      Command::async("unload_llm", unload),
      Command::async("get_llm_status", status),
      Command::async("is_llm_enabled", enabled),
      Command::async("set_llm_enabled", set_enabled),
      Command::async("summarize_transcript", summarize),
      Command::async("extract_action_items", action_items),
      Command::async("ask_transcript_question", ask),
      Command::async("live_summarize_transcript", live_summarize),
      Command::async("live_ask_question", live_ask),
      Command::async("load_chat_history", load_history),
      Command::async("save_chat_history", save_history),
      Command::async("append_chat_message", append_message),
  };
}

}  // namespace commands::llm
