// The assistant's shared routines: the switch `llm_enabled`, the model selection before a
// generation, a recording's transcript as plain text, and the chat history of a recording.
#pragma once

#include "core/app.h"
#include "core/json.h"
#include "dispatch/decode.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace commands::llm {

inline constexpr const char* kEnabledKey = "llm_enabled";
inline constexpr const char* kChatHistoryFile = "chat_history.json";

// The stored switch: true only for the JSON boolean true. Throws core::Error with the store's text.
bool is_llm_enabled(const core::AppHandle& app);
// Keeps the selected model, or selects the best installed one. Throws core::Error.
void ensure_model_loaded(const core::AppHandle& app);
// "transcript.srt" (as plain text) when it exists, else "transcript.txt". Throws core::Error.
std::string load_transcript_for_recording(const core::AppHandle& app, std::string_view recording_id);
// The cue texts of a subtitle file joined by spaces: numbers, timing lines and blanks dropped.
std::string parse_srt_to_text(std::string_view srt);

struct ChatMessage {
  std::string role;
  std::string content;
  std::string timestamp;
  bool operator==(const ChatMessage&) const = default;
};
core::json to_json(const ChatMessage& m);

// <app data>/recordings/<id>/chat_history.json. Throws core::Error.
std::filesystem::path get_chat_history_path(const core::AppHandle& app, std::string_view recording_id);
// The stored messages, empty when there is no file. Throws core::Error.
std::vector<ChatMessage> load_chat_history(const core::AppHandle& app, std::string_view recording_id);
// Replaces the file (through a temporary file and a rename). Throws core::Error.
void save_chat_history(const core::AppHandle& app, std::string_view recording_id, const std::vector<ChatMessage>& messages);
// The stored text of a history: pretty JSON, two spaces per level, no final line break.
std::string chat_history_text(const std::vector<ChatMessage>& messages);
// Parses a stored history. Throws core::Error with the parser's text.
std::vector<ChatMessage> parse_chat_history(std::string_view text);
// Loads, appends a message stamped with the current UTC time and saves, one append per recording
// at a time. Throws core::Error.
void append_chat_message(const core::AppHandle& app, std::string_view recording_id, std::string role, std::string content);

}  // namespace commands::llm

template <>
struct dispatch::Decoder<commands::llm::ChatMessage> {
  static commands::llm::ChatMessage decode(const core::json& v) {
    return {field<std::string>(v, "role"), field<std::string>(v, "content"), field<std::string>(v, "timestamp")};
  }
};
