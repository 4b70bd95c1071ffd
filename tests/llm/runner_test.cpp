// The assistant with the real llama-run (built from llama.cpp, linked beside this program) over a
// tiny generated model whose answer is always "Hello world from the tiny model."
#include "core/text.h"
#include "fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

using namespace llm_test;
using ::testing::HasSubstr;
namespace inference = llm::inference;

namespace {

const std::string kAnswer = "Hello world from the tiny model.";
const std::string kTranscript = "1\n00:00:01,000 --> 00:00:04,000\n[Mic] We ship on Friday.\n\n";

// The generated model, copied into the model folder under a catalogue name.
fs::path install_tiny_model(Fixture& f, const std::string& name = "Llama-3.2-1B-Instruct-Q8_0.gguf") {
  const char* tiny = std::getenv("OSTREL_TINY_GGUF");
  if (!tiny || !fs::exists(tiny)) throw std::runtime_error("OSTREL_TINY_GGUF names no model");
  fs::create_directories(f.llm_dir());
  fs::copy_file(tiny, f.llm_dir() / name, fs::copy_options::overwrite_existing);
  return f.llm_dir() / name;
}

// A command's reply together with the event names recorded at the moment it answered.
struct Answered {
  dispatch::Reply reply;
  std::vector<std::string> events_at_reply;
};

std::future<Answered> start(Fixture& f, const std::string& name, json args) {
  auto p = std::make_shared<std::promise<Answered>>();
  auto fut = p->get_future();
  auto shell = f.t.shell;
  f.d.dispatch_or_reject({name, std::move(args), "main", [p, shell](dispatch::Reply r) {
                            p->set_value({std::move(r), shell->event_names()});
                          }});
  return fut;
}

std::string joined_tokens(const Fixture& f) {
  std::string s;
  for (const auto& t : f.events("llm-token")) s += t.get<std::string>();
  return s;
}

}  // namespace

TEST(RealRunner, FoundBesideTheProgramAndAnswersTheCleanedText) {
  Fixture f;
  const auto runner = inference::find_llama_run();
  EXPECT_EQ(runner.executable.filename(), "llama-run");
  EXPECT_EQ(runner.executable.parent_path(), inference::RunnerPlaces::standard().executable_dir);
  EXPECT_EQ(fs::canonical(runner.executable), fs::canonical(LLAMA_RUN_PATH)) << "the build's own runner";
  inference::load_model(install_tiny_model(f));
  EXPECT_EQ(inference::generate_with_callback("<|begin_of_text|>Say hello.", f.t.app), kAnswer);
  // One output line: its text (the runner's colour reset removed), then a line feed.
  EXPECT_EQ(f.events("llm-token"), (std::vector<json>{" " + kAnswer, "\n"}));
}

TEST(RealRunner, EveryGenerationCommandStreamsTokensThenCompletes) {
  Fixture f;
  f.enable();
  install_tiny_model(f);
  write(f.recording("rec-1") / "transcript.srt", kTranscript);
  const std::pair<const char*, json> calls[] = {
      {"live_summarize_transcript", {{"transcript", "[Mic] We ship on Friday."}}},
      {"summarize_transcript", {{"recordingId", "rec-1"}, {"style", nullptr}}},
      {"extract_action_items", {{"recordingId", "rec-1"}}},
      {"ask_transcript_question", {{"recordingId", "rec-1"}, {"question", "When do we ship?"}}},
  };
  for (const auto& [name, args] : calls) {
    f.t.shell->clear();
    auto answered = start(f, name, args).get();
    ASSERT_TRUE(answered.reply.ok) << name << ": " << answered.reply.error;
    EXPECT_EQ(answered.reply.value, nullptr) << name;
    // Both tokens came before the answer, and "llm-complete" after the last of them.
    EXPECT_EQ(answered.events_at_reply, (std::vector<std::string>{"llm-token", "llm-token", "llm-complete"})) << name;
    EXPECT_EQ(core::text::trim(joined_tokens(f)), kAnswer) << name;
  }
  auto status = f.call("get_llm_status").value;
  EXPECT_EQ(status["model_loaded"], true);
  EXPECT_EQ(status["model_name"], (f.llm_dir() / "Llama-3.2-1B-Instruct-Q8_0.gguf").string());
}

TEST(RealRunner, TwoGenerationsAtOnceBothComplete) {
  Fixture f;
  f.enable();
  install_tiny_model(f);
  auto a = start(f, "live_summarize_transcript", {{"transcript", "first meeting"}});
  auto b = start(f, "live_ask_question", {{"transcript", "second meeting"}, {"question", "Anything?"}});
  auto ra = a.get(), rb = b.get();
  EXPECT_TRUE(ra.reply.ok) << ra.reply.error;
  EXPECT_TRUE(rb.reply.ok) << rb.reply.error;
  EXPECT_EQ(f.events("llm-complete").size(), 2u);
  // Each run's line reached the page whole; only their order among each other is open.
  std::vector<json> lines;
  for (const auto& t : f.events("llm-token"))
    if (t != "\n") lines.push_back(t);
  EXPECT_EQ(lines, (std::vector<json>{" " + kAnswer, " " + kAnswer}));
}

TEST(RealRunner, UnloadingAndSwitchingOffForgetTheModel) {
  Fixture f;
  f.enable();
  const auto small = install_tiny_model(f, "tinyllama-1.1b-chat-v1.0.Q4_K_M.gguf");
  ASSERT_TRUE(f.call("live_summarize_transcript", {{"transcript", "t"}}).ok);
  EXPECT_EQ(f.call("get_llm_status").value["model_name"], small.string());

  // Unloading forgets the selection; the next request selects the best model installed by then.
  const auto best = install_tiny_model(f, "Llama-3.2-3B-Instruct-Q4_K_M.gguf");
  auto r = f.call("unload_llm");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value, nullptr);
  EXPECT_EQ(f.call("get_llm_status").value.dump(), R"({"enabled":true,"model_loaded":false,"model_name":null,"ram_usage_mb":null})");
  f.t.shell->clear();
  ASSERT_TRUE(f.call("live_summarize_transcript", {{"transcript", "t"}}).ok);
  EXPECT_EQ(f.call("get_llm_status").value["model_name"], best.string());
  EXPECT_EQ(core::text::trim(joined_tokens(f)), kAnswer);

  // Switching off clears the selection and refuses generations until it is on again.
  ASSERT_TRUE(f.call("set_llm_enabled", {{"enabled", false}}).ok);
  EXPECT_EQ(f.call("get_llm_status").value.dump(), R"({"enabled":false,"model_loaded":false,"model_name":null,"ram_usage_mb":null})");
  f.t.shell->clear();
  EXPECT_EQ(f.call("live_summarize_transcript", {{"transcript", "t"}}).error, "Local AI is not enabled. Enable it in Settings > AI.");
  EXPECT_TRUE(f.t.shell->events().empty());
  f.enable();
  ASSERT_TRUE(f.call("live_summarize_transcript", {{"transcript", "t"}}).ok);
  EXPECT_EQ(f.events("llm-complete").size(), 1u);
}
