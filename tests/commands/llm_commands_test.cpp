/*
 * Calls the language-model commands by name and checks their replies, their events and the prompt
 * that reached a scripted runner. A test builds its own Fixture, then adds what the generation
 * needs: the switch, an installed model, a played script and, for recordings, transcript files.
 * Leaving one of these out shows which check answers first. The last test needs no fixture, as it
 * calls the subtitle parser directly.
 */
#include "commands/llm/assistant.h"
#include "llm/fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace llm_test;
using ::testing::HasSubstr;

// No recording and no model exist at first, so each call has further reasons to fail. Getting the
// switch's message from all five shows that the switch is checked before the rest.
TEST(LlmCommands, TheSwitchGatesEveryGenerationFirst) {
  Fixture f;
  EXPECT_EQ(f.call("is_llm_enabled").value, false);
  const std::pair<const char*, json> calls[] = {
      {"summarize_transcript", {{"recordingId", "r1"}, {"style", nullptr}}},
      {"extract_action_items", {{"recordingId", "r1"}}},
      {"ask_transcript_question", {{"recordingId", "r1"}, {"question", "q"}}},
      {"live_summarize_transcript", {{"transcript", "t"}}},
      {"live_ask_question", {{"transcript", "t"}, {"question", "q"}}},
  };
  for (auto& [name, args] : calls) EXPECT_EQ(f.call(name, args).error, "Local AI is not enabled. Enable it in Settings > AI.") << name;
  // This stores the text "true", not a boolean, and the switch still reads as off. The stored
  // value has to be a JSON boolean, which the check of the file after enable() confirms.
  f.t.app->stores().open()->set("llm_enabled", "true");
  EXPECT_EQ(f.call("is_llm_enabled").value, false);
  EXPECT_EQ(f.call("get_llm_status").value["enabled"], false);

  f.enable();
  EXPECT_EQ(f.call("is_llm_enabled").value, true);
  EXPECT_EQ(json::parse(read(f.t.app_data() / "settings.json"))["llm_enabled"], true);
  // Blank live transcripts fail before a model is looked for; then the missing model.
  // Unicode's white space counts as blank too: no-break, ideographic and em spaces, line separator.
  for (const char* t : {" \n\t", "\u00a0\u3000", "\u2003\u2028 \u202f"})
    EXPECT_EQ(f.call("live_summarize_transcript", {{"transcript", t}}).error,
              "No transcript yet - wait for some speech to be transcribed")
        << t;
  // The question is empty too, yet the missing model is what gets reported: an empty question is
  // not refused ahead of the model look-up.
  EXPECT_EQ(f.call("live_ask_question", {{"transcript", "words"}, {"question", ""}}).error,
            "No LLM model installed. Please download a model in Settings.");
  EXPECT_TRUE(f.events("llm-complete").empty());
}

TEST(LlmCommands, RecordingTranscriptsAndTheirFailures) {
  Fixture f;
  f.enable();
  // With switch, model and runner in place, the errors below can come from the transcript alone.
  f.install_model();
  f.play("out ok\n");
  EXPECT_EQ(f.call("summarize_transcript", {{"recordingId", "none"}}).error, "No transcript found for this recording");
  // An id that would step out of the recordings folder is refused as such, not reported as a
  // missing transcript.
  EXPECT_EQ(f.call("summarize_transcript", {{"recordingId", "../x"}}).error, "Invalid recording id");

  // Plain text enters the prompt unchanged: the line "7" stays, although the subtitle parser would
  // drop it as a cue number.
  write(f.recording("r1") / "transcript.txt", "[Mic] plain 7\n7\n");
  ASSERT_TRUE(f.call("extract_action_items", {{"recordingId", "r1"}}).ok);
  EXPECT_THAT(f.runner_prompt(), HasSubstr("Transcript:\n[Mic] plain 7\n7\n<|eot_id|>"));

  // Both files exist now and the subtitles win. Their cue number and timing are gone from the
  // prompt.
  write(f.recording("r1") / "transcript.srt", "1\n00:00:01,000 --> 00:00:02,000\n[MIC] from srt\n\n");
  ASSERT_TRUE(f.call("ask_transcript_question", {{"recordingId", "r1"}, {"question", "Who?"}}).ok);
  EXPECT_THAT(f.runner_prompt(), HasSubstr("Transcript:\n[MIC] from srt\n\nQuestion: Who?<|eot_id|>"));

  // A cue without words counts as empty, although transcript.txt still holds text: an existing
  // subtitle file is not passed over for the plain one.
  write(f.recording("r1") / "transcript.srt", "1\n00:00:01,000 --> 00:00:02,000\n\n");
  EXPECT_EQ(f.call("summarize_transcript", {{"recordingId", "r1"}}).error, "Transcript is empty");
  write(f.recording("r1") / "transcript.srt", "1\n00:00:01,000 --> 00:00:02,000\n\u3000\u00a0\n\n");
  EXPECT_EQ(f.call("summarize_transcript", {{"recordingId", "r1"}}).error, "Transcript is empty");
  // An unreadable subtitle file fails; the plain text is not used instead.
  write(f.recording("r1") / "transcript.srt", "bad \xff");
  EXPECT_THAT(f.call("summarize_transcript", {{"recordingId", "r1"}}).error, HasSubstr("Failed to read transcript: "));
}

TEST(LlmCommands, AGenerationStreamsTokensThenCompletes) {
  Fixture f;
  f.enable();
  const auto model = f.install_model();
  f.play("out Hello\nout world</s>\n");
  // Model and runner are ready, so this fails for want of a transcript, and the same call succeeds
  // once the file is written.
  auto r = f.call("summarize_transcript", {{"recordingId", "r1"}, {"style", "paragraph"}});
  EXPECT_EQ(r.error, "No transcript found for this recording");
  write(f.recording("r1") / "transcript.txt", "We agreed.");
  r = f.call("summarize_transcript", {{"recordingId", "r1"}, {"style", "paragraph"}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, nullptr);
  std::vector<std::string> names;
  for (auto& e : f.t.shell->events())
    if (e.name == "llm-token" || e.name == "llm-complete") names.push_back(e.name);
  // A played "out" line gives two token events here: two lines make four, and the single line of
  // the failing script below makes two.
  EXPECT_EQ(names, (std::vector<std::string>{"llm-token", "llm-token", "llm-token", "llm-token", "llm-complete"}));
  EXPECT_EQ(f.events("llm-complete"), std::vector<json>{nullptr});
  EXPECT_THAT(f.runner_prompt(), HasSubstr("Write a brief 2-3 sentence summary of the main discussion.\n\nTranscript:\nWe agreed."));

  auto status = f.call("get_llm_status").value;
  // The dumps are compared as text, so the order of the keys and the form of the numbers count as
  // well.
  EXPECT_EQ(status.dump(), json({{"enabled", true}, {"model_loaded", true}, {"model_name", model.string()}, {"ram_usage_mb", 1500}}).dump());

  // A failing runner fails the command and sends no "llm-complete".
  f.t.shell->clear();
  f.play("out partial\nerr out of memory\nexit 1\n");
  r = f.call("live_summarize_transcript", {{"transcript", "so far"}});
  // The message joins the exit status with what the runner wrote to its error output.
  EXPECT_EQ(r.error, "llama-run failed (exit status: 1): out of memory");
  // Tokens sent before the failure have already reached the listener, so it sees them without a
  // completion after them.
  EXPECT_EQ(f.events("llm-token").size(), 2u);
  EXPECT_TRUE(f.events("llm-complete").empty());

  // Switching off forgets the model; unloading twice is fine.
  EXPECT_TRUE(f.call("set_llm_enabled", {{"enabled", false}}).ok);
  status = f.call("get_llm_status").value;
  EXPECT_EQ(status.dump(), R"({"enabled":false,"model_loaded":false,"model_name":null,"ram_usage_mb":null})");
  EXPECT_TRUE(f.call("unload_llm").ok);
}

TEST(LlmCommands, SwitchingOffAndOnPicksTheModelAfresh) {
  Fixture f;
  f.enable();
  f.play("out ok\n");
  f.install_model("tinyllama-1.1b-chat-v1.0.Q4_K_M.gguf");
  ASSERT_TRUE(f.call("live_summarize_transcript", {{"transcript", "t"}}).ok);
  // The second model arrives after the first generation has made its choice, so it must not change
  // the model in use.
  f.install_model("Mistral-7B-Instruct-v0.3-Q4_K_M.gguf");
  ASSERT_TRUE(f.call("live_summarize_transcript", {{"transcript", "t"}}).ok);
  EXPECT_THAT(f.runner_args().at(0), HasSubstr("tinyllama"));  // the earlier choice stays
  EXPECT_TRUE(f.call("set_llm_enabled", {{"enabled", false}}).ok);
  f.enable();
  // Both files are installed at this point. Switching off dropped the earlier choice, so the
  // look-up runs again and now prefers the Mistral file.
  ASSERT_TRUE(f.call("live_summarize_transcript", {{"transcript", "t"}}).ok);
  EXPECT_THAT(f.runner_args().at(0), HasSubstr("Mistral"));
}

TEST(LlmCommands, SubtitleTextWithoutNumbersAndTimings) {
  const std::pair<const char*, const char*> cases[] = {
      {"1\r\n00:00:01,000 --> 00:00:02,000\r\n[MIC] Hello there\r\n\r\n2\n00:00:03,000 --> 00:00:04,000\n  World  \n",
       "[MIC] Hello there World"},
      {"[Mic] one\n[System] two\n", "[Mic] one [System] two"},
      {"[Mic] 42\n42\n+7\n4294967295\n4294967296\n-1\n", "[Mic] 42 4294967296 -1"},
      {"1\n00:00 --> 00:01\n\n2\n00:01 --> 00:02\n", ""},
      {"", ""},
  };
  // Lines are trimmed and joined with single spaces; timing lines and bare numbers go. A bare
  // number is one that fits an unsigned 32-bit value, a plus sign allowed: "+7" and 4294967295 are
  // dropped, while 4294967296 and "-1" stay as text. "[Mic] 42" stays because the line holds more
  // than the number.
  for (auto [in, out] : cases) EXPECT_EQ(commands::llm::parse_srt_to_text(in), out) << in;
}
