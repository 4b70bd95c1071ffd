// The fixed chat prompts (Llama 3 instruct format) of the assistant and the cut of a transcript to
// its last 8000 bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace llm::prompts {

inline constexpr std::size_t kMaxTranscriptBytes = 8000;

// The end of `transcript`: whole when at most 8000 bytes; else the last 8000 bytes (moved forward
// to a character boundary), then cut after a line feed among its first 200 bytes or else after a
// space among its first 100. A view into `transcript`.
std::string_view truncate_transcript(std::string_view transcript);

// The instruction for a summary style: "paragraph", "detailed", else bullet points.
std::string_view style_instruction(const std::optional<std::string>& style);

std::string summarize_prompt(std::string_view transcript, const std::optional<std::string>& style);
std::string action_items_prompt(std::string_view transcript);
std::string question_prompt(std::string_view transcript, std::string_view question);
std::string live_summary_prompt(std::string_view transcript);
std::string live_question_prompt(std::string_view transcript, std::string_view question);

}  // namespace llm::prompts
