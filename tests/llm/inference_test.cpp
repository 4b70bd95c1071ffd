#include "fixture.h"
#include "llm/prompts.h"
#include "support/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iterator>
#include <thread>

#include <unistd.h>

using namespace llm_test;
using ::testing::HasSubstr;
using ::testing::Not;
namespace inference = llm::inference;

TEST(LlmRunner, ContextSizeAndOutputCleaning) {
  // The values fit bytes / 3 + 1024, rounded down and held between 4096 and 32768: 9218 / 3 =
  // 3072, giving 4096, and 9219 / 3 = 3073, giving 4097. 95232 bytes reach the upper limit
  // exactly.
  const std::pair<std::size_t, std::uint32_t> sizes[] = {
      {0, 4096}, {9218, 4096}, {9219, 4097}, {30000, 11024}, {95232, 32768}, {1000000, 32768}};
  for (auto [bytes, ctx] : sizes) EXPECT_EQ(inference::context_size(bytes), ctx) << bytes;

  // The results fit one pass over the end of the text that strips repeated </s>, then <|end|>,
  // then <|eot_id|>. That is why "</s><|eot_id|>" keeps its </s>: it only comes to the end after
  // its turn has passed. The colour code [0m goes with or without its ESC byte.
  const std::pair<const char*, const char*> outputs[] = {
      {"  answer<|eot_id|></s>\n", "answer"},
      {"answer</s><|eot_id|>", "answer</s>"},
      {"answer</s></s><|end|><|eot_id|><|eot_id|>", "answer</s></s><|end|>"},
      {"answer<|end|></s></s>", "answer"},
      {"\x1b[0mred[0m text \n", "red text"},
      {"answer <|eot_id|> ", "answer"},
  };
  for (auto [in, out] : outputs) EXPECT_EQ(inference::clean_output(in), out) << in;
  EXPECT_EQ(inference::clean_line("\x1b[0mA[0mB\x1b[0m"), "AB");
}

TEST(LlmRunner, FindsTheRunnerBesideTheProgramThenInSystemFolders) {
  testsupport::TempDir dir;
  inference::RunnerPlaces places{dir.path() / "app", {dir.path() / "sys1", dir.path() / "sys2"}};
  try {
    inference::find_llama_run(places);
    ADD_FAILURE() << "found a runner";
  } catch (const core::Error& e) {
    EXPECT_EQ(std::string(e.what()), inference::kRunnerMissing);
  }
  // The first system folder stays without a runner, so the search must go on to the second. An
  // empty file is enough to be found.
  write(dir.path() / "sys2" / "llama-run", "");
  auto found = inference::find_llama_run(places);
  EXPECT_EQ(found.executable, dir.path() / "sys2" / "llama-run");
  EXPECT_FALSE(found.library_dir);
  // The copy in the system folder still exists, so this shows that the program's own folder wins.
  write(dir.path() / "app" / "llama-run", "");
  found = inference::find_llama_run(places);
  EXPECT_EQ(found.executable, dir.path() / "app" / "llama-run");
  EXPECT_FALSE(found.library_dir);
  // A library folder is reported only once "lib" really exists beside the runner.
  fs::create_directory(dir.path() / "app" / "lib");
  EXPECT_EQ(inference::find_llama_run(places).library_dir, dir.path() / "app" / "lib");
}

TEST(LlmRunner, LinesBecomeTokensInOrderAndTheOutputIsCleaned) {
  Fixture f;
  const auto model = f.install_model();
  inference::load_model(model);
  f.play("out one\nout\nout \\e[0mtwo[0m\\r\nenv LD_LIBRARY_PATH\nraw three<|eot_id|>\n");
  const std::string prompt = "<|begin_of_text|>line 1\nline 2";
  const std::string text = inference::generate_with_callback(prompt, f.t.app);
  const auto lib = inference::find_llama_run().library_dir;  // the "lib" folder beside the test program
  ASSERT_TRUE(lib);
  EXPECT_EQ(text, "one\n\ntwo\n" + lib->string() + "\nthree");
  // Each line gives two events, its cleaned text and then a line feed, even for an empty line or a
  // last one without its own. The end marker is still in the event, because only the returned text
  // has it stripped.
  std::vector<json> expected{"one", "\n", "", "\n", "two", "\n", lib->string(), "\n", "three<|eot_id|>", "\n"};
  EXPECT_EQ(f.events("llm-token"), expected);
  // The prompt arrives on standard input, after the options.
  EXPECT_EQ(f.runner_args(), (std::vector<std::string>{model.string(), "-c", "4096", "--temp", "0.7", "-t", "4", prompt}));
}

// What another account sees of a running generation: /proc/<pid>/cmdline is readable by all.
// The meeting's words stay out of it, and a question far over the system's limit on one
// argument still reaches the runner whole.
TEST(LlmRunner, ThePromptGoesThroughTheRunnersInputNotItsCommandLine) {
  Fixture f;
  f.enable();
  f.install_model();
  // The pause keeps the process alive while its /proc entry is read.
  f.play("out started\npause 800\nout done\n");
  const std::string transcript = "[Mic] the acquisition closes on Friday";
  auto running = f.start("live_ask_question", {{"transcript", transcript}, {"question", "Who signs the deal?"}});
  // The first token proves that the runner is already executing, so its command line is its own
  // and not that of the process that started it.
  ASSERT_TRUE(f.t.shell->wait_for("llm-token", std::chrono::seconds(10)));
  std::vector<std::string> cmdlines;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::ifstream stat(e.path() / "stat");
    std::string pid, comm, state;
    long ppid = 0;
    // Entries that are not processes fail to read and are skipped. Of the rest, only direct
    // children of this test named llama-run count, so another runner on the machine does not
    // disturb it.
    if (!(stat >> pid >> comm >> state >> ppid) || ppid != getpid() || comm != "(llama-run)") continue;
    std::ifstream cmdline(e.path() / "cmdline", std::ios::binary);  // its size reads as 0: read to the end
    cmdlines.emplace_back(std::istreambuf_iterator<char>(cmdline), std::istreambuf_iterator<char>());
  }
  ASSERT_EQ(cmdlines.size(), 1u);
  // Finding a known option shows that the command line was really read; on an empty string the two
  // checks below would pass for nothing.
  EXPECT_THAT(cmdlines[0], HasSubstr("--temp"));
  EXPECT_THAT(cmdlines[0], Not(HasSubstr("acquisition")));
  EXPECT_THAT(cmdlines[0], Not(HasSubstr("signs the deal")));
  EXPECT_TRUE(running.get().ok);

  // 300 KiB: one argument may hold at most 128 KiB.
  f.play("out ok\n");
  std::string question(300 * 1024, 'q');
  // A distinct ending makes a cut-off question visible.
  question.replace(question.size() - 4, 4, "end?");
  const auto r = f.call("live_ask_question", {{"transcript", transcript}, {"question", question}});
  ASSERT_TRUE(r.ok) << r.error;
  const auto args = f.runner_args();
  ASSERT_EQ(args.size(), 8u);
  EXPECT_EQ(args[2], "32768");
  EXPECT_EQ(args.back(), llm::prompts::live_question_prompt(transcript, question));
}

TEST(LlmRunner, ATokenArrivesWhileTheRunnerStillRuns) {
  Fixture f;
  inference::load_model(f.install_model());
  f.play("out first\npause 1500\nout second\n");
  // The async policy forces a thread of its own; a deferred call would not start until get. As
  // done is declared after f, an early exit waits for the generation while f is still alive.
  auto done = std::async(std::launch::async, [&] { return inference::generate_with_callback("p", f.t.app); });
  // The wait of 1200 ms is shorter than the pause of 1500 ms, so output held back until the runner
  // ends would arrive too late.
  ASSERT_TRUE(f.t.shell->wait_for("llm-token", std::chrono::milliseconds(1200)));
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_EQ(f.events("llm-token").front(), "first");
  EXPECT_EQ(done.get(), "first\nsecond");
}

TEST(LlmRunner, NoModelStartsNothingAndAFailingRunnerFails) {
  Fixture f;
  f.play("out never\n");
  try {
    inference::generate_with_callback("p", f.t.app);
    ADD_FAILURE();
  } catch (const core::Error& e) {
    EXPECT_STREQ(e.what(), "No LLM model loaded");
  }
  EXPECT_FALSE(fs::exists(f.args_file()));

  try {
    inference::load_model(f.llm_dir() / "missing.gguf");
    ADD_FAILURE();
  } catch (const core::Error& e) {
    EXPECT_EQ(std::string(e.what()), "Model file not found: \"" + (f.llm_dir() / "missing.gguf").string() + "\"");
  }
  // A failed load must not leave the missing file selected.
  EXPECT_FALSE(inference::is_model_loaded());

  const auto model = f.install_model();
  inference::load_model(model);
  struct Case {
    std::string script;
    std::string error;
  };
  // The error carries the whole of standard error without its last line feed, and nothing from
  // standard output. A runner ended by a signal without error text gets no colon and no detail.
  const Case cases[] = {
      {"out partial\nerr first problem\nerr failed to load the model\nexit 3\n",
       "llama-run failed (exit status: 3): first problem\nfailed to load the model"},
      {"out partial\ncrash\n", "llama-run failed (signal: 6 (SIGABRT))"},
  };
  for (const auto& c : cases) {
    f.play(c.script);
    testsupport::LogCapture logs("llm::inference");
    try {
      inference::generate_with_callback("p", f.t.app);
      ADD_FAILURE() << c.script;
    } catch (const core::Error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  // The model file went away under a selected model: the runner's own failure is reported.
  fs::remove(model);
  f.play("out never\n");
  try {
    inference::generate_with_callback("p", f.t.app);
    ADD_FAILURE();
  } catch (const core::Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("llama-run failed (exit status: 1): llama-run: failed to load model"));
  }
}

TEST(LlmRunner, OutputThatIsNotUtf8EndsTheReadingButKeepsTheTextSoFar) {
  Fixture f;
  inference::load_model(f.install_model());
  f.play("out good\nout bad \xff\xfe\nout after\n");
  testsupport::LogCapture logs("llm::inference");
  // The whole invalid line is dropped, including its readable start, and so is the valid line
  // after it. The call still succeeds with the earlier text, and only the log tells of the
  // problem.
  EXPECT_EQ(inference::generate_with_callback("p", f.t.app), "good");
  EXPECT_TRUE(logs.contains("Error reading llama-run output: "));
}
