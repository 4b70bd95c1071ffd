#include "llm/prompts.h"

namespace llm::prompts {

namespace {

constexpr std::string_view kClosing = "<|eot_id|><|start_header_id|>assistant<|end_header_id|>\n\n";
constexpr std::string_view kSystemStart = "<|begin_of_text|><|start_header_id|>system<|end_header_id|>\n\n";
constexpr std::string_view kUserStart = "<|eot_id|><|start_header_id|>user<|end_header_id|>\n\n";

std::string join(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (auto p : pieces) out += p;
  return out;
}

}  // namespace

std::string_view truncate_transcript(std::string_view transcript) {
  if (transcript.size() <= kMaxTranscriptBytes) return transcript;
  std::size_t start = transcript.size() - kMaxTranscriptBytes;
  while (start < transcript.size() && (static_cast<unsigned char>(transcript[start]) & 0xC0) == 0x80) ++start;
  std::string_view tail = transcript.substr(start);
  if (auto nl = tail.find('\n'); nl != std::string_view::npos && nl < 200) return tail.substr(nl + 1);
  if (auto sp = tail.find(' '); sp != std::string_view::npos && sp < 100) return tail.substr(sp + 1);
  return tail;
}

std::string_view style_instruction(const std::optional<std::string>& style) {
  if (style == "paragraph") return "Write a brief 2-3 sentence summary of the main discussion.";
  if (style == "detailed") return "Provide a comprehensive summary with key decisions, action items, and important quotes.";
  return "Summarize the key points in 3-5 concise bullet points.";
}

std::string summarize_prompt(std::string_view transcript, const std::optional<std::string>& style) {
  return join({kSystemStart,
               "You are a helpful assistant that summarizes meeting transcripts. Be concise and focus on the most "
               "important points.",
               kUserStart, style_instruction(style), "\n\nTranscript:\n", truncate_transcript(transcript), kClosing});
}

std::string action_items_prompt(std::string_view transcript) {
  return join({kSystemStart,
               "You are a helpful assistant that extracts action items from meeting transcripts. List each action "
               "item with the responsible person if mentioned.",
               kUserStart, "Extract all action items and tasks from this transcript. Format as a bullet list.\n\nTranscript:\n",
               truncate_transcript(transcript), kClosing});
}

std::string question_prompt(std::string_view transcript, std::string_view question) {
  return join({kSystemStart,
               "You are a helpful assistant. Answer the user's question based only on the provided transcript. If the "
               "answer is not in the transcript, say so.",
               kUserStart, "Transcript:\n", truncate_transcript(transcript), "\n\nQuestion: ", question, kClosing});
}

std::string live_summary_prompt(std::string_view transcript) {
  return join({kSystemStart,
               "You are a helpful assistant providing real-time meeting support. The meeting is still ongoing. Be "
               "concise and actionable.",
               kUserStart,
               "Summarize what has happened so far in this ongoing meeting. Focus on key points and decisions "
               "made.\n\nMeeting transcript (so far):\n",
               truncate_transcript(transcript), kClosing});
}

std::string live_question_prompt(std::string_view transcript, std::string_view question) {
  return join({kSystemStart,
               "You are a helpful meeting assistant. The meeting is ongoing. Answer based on what has been discussed "
               "so far. If asked for suggestions, be helpful and actionable.",
               kUserStart, "Meeting transcript (so far):\n", truncate_transcript(transcript), "\n\nQuestion: ",
               question, kClosing});
}

}  // namespace llm::prompts
