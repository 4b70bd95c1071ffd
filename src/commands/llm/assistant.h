// The assistant's shared routines: the switch `llm_enabled`, the model selection before a
// generation, a recording's transcript as plain text; the chat history of a recording is
// `llm::chat_history`'s.
#pragma once

#include "core/app.h"
#include "core/json.h"
#include "dispatch/decode.h"
#include "llm/chat_history.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace commands::llm {

inline constexpr const char* kEnabledKey = "llm_enabled";

// The stored switch: true only for the JSON boolean true. Throws core::Error with the store's text.
bool is_llm_enabled(const core::AppHandle& app);
// Keeps the selected model, or selects the best installed one. Throws core::Error.
void ensure_model_loaded(const core::AppHandle& app);
// "transcript.srt" (as plain text) when it exists, else "transcript.txt". Throws core::Error.
std::string load_transcript_for_recording(const core::AppHandle& app, std::string_view recording_id);
// The cue texts of a subtitle file joined by spaces: numbers, timing lines and blanks dropped.
std::string parse_srt_to_text(std::string_view srt);

// The chat history lives in the assistant's module; the commands name it as their own.
using ::llm::chat_history::append_chat_message;
using ::llm::chat_history::chat_history_text;
using ::llm::chat_history::ChatMessage;
using ::llm::chat_history::get_chat_history_path;
using ::llm::chat_history::kChatHistoryFile;
using ::llm::chat_history::load_chat_history;
using ::llm::chat_history::parse_chat_history;
using ::llm::chat_history::save_chat_history;
using ::llm::chat_history::to_json;

}  // namespace commands::llm
