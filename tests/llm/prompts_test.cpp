#include "llm/prompts.h"

#include <gtest/gtest.h>

namespace prompts = llm::prompts;

TEST(LlmPrompts, TruncateTranscriptAtBytesLinesSpacesAndCharacters) {
  const std::string x8000(8000, 'x');
  EXPECT_EQ(prompts::truncate_transcript(x8000), x8000);
  EXPECT_EQ(prompts::truncate_transcript(x8000).data(), x8000.data());  // a view, not a copy
  // 8001 bytes: the first is dropped; no line feed or space, so the whole tail stays.
  EXPECT_EQ(prompts::truncate_transcript("a" + x8000), x8000);

  struct Case {
    std::string tail;      // the last 8000 bytes; a 10-byte head goes before them
    std::size_t result_at;  // where in the tail the result starts
  };
  auto with_at = [](std::size_t at, char c) {
    std::string t(8000, 'x');
    t[at] = c;
    return t;
  };
  std::string both = with_at(200, '\n');
  both[50] = ' ';
  const Case cases[] = {
      {with_at(199, '\n'), 200},  // a line feed among the first 200 bytes
      {with_at(200, '\n'), 0},    // one at byte 200 does not count, and there is no space
      {both, 51},                 // a space among the first 100 bytes after all
      {with_at(99, ' '), 100},
      {with_at(100, ' '), 0},
  };
  for (const auto& c : cases) {
    const std::string text = std::string(10, 'h') + c.tail;
    EXPECT_EQ(prompts::truncate_transcript(text), std::string_view(c.tail).substr(c.result_at)) << c.result_at;
  }

  // The cut falls inside "é" (2 bytes) and "€" (3 bytes): the tail starts at the next character.
  const std::string e = "h\xc3\xa9" + std::string(7999, 'y');  // 8002 bytes; byte 2 is a continuation byte
  EXPECT_EQ(prompts::truncate_transcript(e), std::string(7999, 'y'));
  const std::string euro = "\xe2\x82\xac" + std::string(7999, 'z');  // 8002 bytes
  EXPECT_EQ(prompts::truncate_transcript(euro), std::string(7999, 'z'));
}

TEST(LlmPrompts, StylesAndTheFixedPromptTexts) {
  const std::string bullets = "Summarize the key points in 3-5 concise bullet points.";
  EXPECT_EQ(prompts::style_instruction(std::string("paragraph")), "Write a brief 2-3 sentence summary of the main discussion.");
  EXPECT_EQ(prompts::style_instruction(std::string("detailed")),
            "Provide a comprehensive summary with key decisions, action items, and important quotes.");
  for (auto s : {std::optional<std::string>("Paragraph"), std::optional<std::string>(""), std::optional<std::string>("bullets"),
                 std::optional<std::string>()})
    EXPECT_EQ(prompts::style_instruction(s), bullets);

  EXPECT_EQ(prompts::summarize_prompt("T", std::nullopt),
            "<|begin_of_text|><|start_header_id|>system<|end_header_id|>\n\nYou are a helpful assistant that summarizes "
            "meeting transcripts. Be concise and focus on the most important points.<|eot_id|><|start_header_id|>user"
            "<|end_header_id|>\n\n" + bullets + "\n\nTranscript:\nT<|eot_id|><|start_header_id|>assistant<|end_header_id|>\n\n");
  EXPECT_EQ(prompts::live_question_prompt("T", ""),
            "<|begin_of_text|><|start_header_id|>system<|end_header_id|>\n\nYou are a helpful meeting assistant. The "
            "meeting is ongoing. Answer based on what has been discussed so far. If asked for suggestions, be helpful "
            "and actionable.<|eot_id|><|start_header_id|>user<|end_header_id|>\n\nMeeting transcript (so far):\nT\n\n"
            "Question: <|eot_id|><|start_header_id|>assistant<|end_header_id|>\n\n");
  // The question is never cut, the transcript always is.
  const std::string long_q(9000, 'q');
  const auto p = prompts::question_prompt(std::string(9000, 't'), long_q);
  EXPECT_NE(p.find("Transcript:\n" + std::string(8000, 't') + "\n\nQuestion: " + long_q), std::string::npos);
  EXPECT_EQ(p.find(std::string(8001, 't')), std::string::npos);
}
