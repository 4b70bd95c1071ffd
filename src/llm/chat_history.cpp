#include "llm/assistant.h"

#include "core/error.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/time.h"
#include "core/utf8.h"

#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

namespace commands::llm {

namespace {

namespace fs = std::filesystem;

const auto& log() { return core::module_logger<"commands::llm">(); }

// One lock per chat file: appends read, change and write the whole list.
std::shared_ptr<std::mutex> file_lock(const fs::path& p) {
  static std::mutex m;
  static std::map<fs::path, std::weak_ptr<std::mutex>> locks;
  std::lock_guard l(m);
  auto& slot = locks[p];
  auto lock = slot.lock();
  if (!lock) slot = lock = std::make_shared<std::mutex>();
  return lock;
}

std::vector<ChatMessage> load_unlocked(const fs::path& p) {
  if (!core::paths::path_exists(p)) return {};
  std::ifstream in(p, std::ios::binary);
  if (!in) throw core::Error("Failed to read chat history: " + std::error_code(errno, std::generic_category()).message());
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  if (in.bad()) throw core::Error("Failed to read chat history: read error");
  if (!core::utf8::is_valid(text)) throw core::Error("Failed to read chat history: stream did not contain valid UTF-8");
  try {
    return parse_chat_history(text);
  } catch (const std::exception& e) {
    throw core::Error("Failed to parse chat history: " + core::error_text(e));
  }
}

void save_unlocked(const fs::path& p, std::string_view recording_id, const std::vector<ChatMessage>& messages) {
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  if (ec) throw core::Error("Failed to create directory: " + ec.message());
  std::string text;
  try {
    text = chat_history_text(messages);
  } catch (const std::exception& e) {
    throw core::Error("Failed to serialize chat history: " + core::error_text(e));
  }
  try {
    core::paths::write_file_atomic(p, text);
  } catch (const std::exception& e) {
    throw core::Error("Failed to write chat history: " + core::error_text(e));
  }
  log()->info("Saved chat history for recording {}", core::log_text(recording_id));
}

}  // namespace

core::json to_json(const ChatMessage& m) {
  return core::json{{"role", m.role}, {"content", m.content}, {"timestamp", m.timestamp}};
}

std::string chat_history_text(const std::vector<ChatMessage>& messages) {
  core::json list = core::json::array();
  for (const auto& m : messages) list.push_back(to_json(m));
  return core::json{{"messages", std::move(list)}}.dump(2);
}

std::vector<ChatMessage> parse_chat_history(std::string_view text) {
  const core::json doc = core::parse_strict(text);
  return dispatch::field_at<std::vector<ChatMessage>>(doc, "messages", "");
}

fs::path get_chat_history_path(const core::AppHandle& app, std::string_view recording_id) {
  fs::path data;
  try {
    data = app->app_data_dir();
  } catch (const std::exception& e) {
    throw core::Error("Failed to get app data dir: " + core::error_text(e));
  }
  return core::paths::recording_dir(data, recording_id) / kChatHistoryFile;
}

std::vector<ChatMessage> load_chat_history(const core::AppHandle& app, std::string_view recording_id) {
  const fs::path p = get_chat_history_path(app, recording_id);
  auto lock = file_lock(p);
  std::lock_guard l(*lock);
  return load_unlocked(p);
}

void save_chat_history(const core::AppHandle& app, std::string_view recording_id, const std::vector<ChatMessage>& messages) {
  const fs::path p = get_chat_history_path(app, recording_id);
  auto lock = file_lock(p);
  std::lock_guard l(*lock);
  save_unlocked(p, recording_id, messages);
}

void append_chat_message(const core::AppHandle& app, std::string_view recording_id, std::string role, std::string content) {
  const fs::path p = get_chat_history_path(app, recording_id);
  auto lock = file_lock(p);
  std::lock_guard l(*lock);
  auto messages = load_unlocked(p);
  messages.push_back({std::move(role), std::move(content), core::time::to_rfc3339(core::time::now())});
  save_unlocked(p, recording_id, messages);
}

}  // namespace commands::llm
