// The chat history of a recording: its messages in <recording folder>/chat_history.json, loaded
// and saved whole, with appends to a large history made in place through a journal beside the file
// so that a crash never leaves it torn.
#pragma once

// Chat histories are written through a temporary file and a rename, one operation per file at a
// time in the process. An append to a history over 1 MB that ends as the writer left it writes only
// the new end, in place, through a synced journal beside the file (`chat_history.json.append`,
// finished or dropped by the next access); a history over 16 MB loads the messages of its last 16
// MB, and a save of a list that begins with that part's first message keeps the older ones.

#include "core/app.h"
#include "core/json.h"
#include "dispatch/decode.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace llm::chat_history {

inline constexpr const char* kChatHistoryFile = "chat_history.json";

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

}  // namespace llm::chat_history

template <>
struct dispatch::Decoder<llm::chat_history::ChatMessage> {
  static llm::chat_history::ChatMessage decode(const core::json& v) {
    return {field<std::string>(v, "role"), field<std::string>(v, "content"), field<std::string>(v, "timestamp")};
  }
};
