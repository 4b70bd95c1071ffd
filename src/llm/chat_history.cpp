#include "llm/chat_history.h"

#include "core/error.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/time.h"
#include "core/utf8.h"
#include "db/recording_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>

namespace llm::chat_history {

namespace {

const auto& log() { return core::module_logger<"llm::chat_history">(); }

namespace fs = std::filesystem;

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

// Histories up to this size are read whole; of a larger one only the messages that begin in its
// last kMaxLoadBytes are loaded, so a history of hundreds of megabytes never blocks for a minute.
constexpr std::size_t kMaxLoadBytes = std::size_t(16) << 20;
// Appends to histories up to this size rewrite the file through a temporary file; larger ones
// are appended in place when they end as the writer left them.
constexpr std::size_t kMaxRewriteBytes = std::size_t(1) << 20;

// The writer's pretty form: raw line feeds occur only between tokens (strings escape them), so these
// texts mark the list's start, a message's start and the list's end wherever they appear.
constexpr std::string_view kListStart = "{\n  \"messages\": [";
constexpr std::string_view kItemStart = "\n    {\n";
constexpr std::string_view kItemEnd = "\n    }";
constexpr std::string_view kListEnd = "\n  ]\n}";

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// An open chat file; only regular files are opened, so a pipe named like one never blocks.
struct ChatFile {
  int fd = -1;
  std::size_t size = 0;
  ChatFile(const fs::path& p, int flags) {
    fd = core::paths::open_regular(p, flags, size);
    if (fd == core::paths::kNotRegular) throw core::Error("Failed to read chat history: not a regular file");
    if (fd < 0) throw core::Error("Failed to read chat history: " + errno_text(errno));
  }
  ~ChatFile() { ::close(fd); }
  ChatFile(const ChatFile&) = delete;
  ChatFile& operator=(const ChatFile&) = delete;

  std::string read_at(std::size_t offset, std::size_t len) const {
    std::string out(len, '\0');
    std::size_t got = 0;
    while (got < len) {
      ssize_t n = ::pread(fd, out.data() + got, len - got, off_t(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw core::Error("Failed to read chat history: " + errno_text(errno));
      if (n == 0) break;
      got += std::size_t(n);
    }
    out.resize(got);
    return out;
  }
  void write_at(std::size_t offset, std::string_view data) const {
    std::size_t put = 0;
    while (put < data.size()) {
      ssize_t n = ::pwrite(fd, data.data() + put, data.size() - put, off_t(offset + put));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw core::Error("Failed to write chat history: " + errno_text(errno));
      put += std::size_t(n);
    }
  }
  void finish(std::size_t new_size) const {
    if (::ftruncate(fd, off_t(new_size)) != 0 || ::fsync(fd) != 0)
      throw core::Error("Failed to write chat history: " + errno_text(errno));
  }
};

std::vector<ChatMessage> parse_or_fail(std::string_view text, bool list) {
  if (!core::utf8::is_valid(text)) throw core::Error("Failed to read chat history: stream did not contain valid UTF-8");
  try {
    if (!list) return parse_chat_history(text);
    return dispatch::Decoder<std::vector<ChatMessage>>::decode(core::parse_strict(text));
  } catch (const std::exception& e) {
    throw core::Error("Failed to parse chat history: " + core::error_text(e));
  }
}

// An append in place goes through a journal beside the file: the new end is written there (with
// the offset it goes to and a checksum) and synced before the file is touched, so a crash leaves
// either a whole journal, which the next access plays again, or a torn one beside the untouched file.
fs::path journal_path(const fs::path& p) { return fs::path(p) += ".append"; }

std::uint64_t fnv1a(std::string_view s) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

constexpr std::string_view kJournalMagic = "ostrel-chat-append";

std::string journal_text(std::size_t offset, std::string_view tail) {
  return std::string(kJournalMagic) + " " + std::to_string(offset) + " " + std::to_string(tail.size()) + " " +
         std::to_string(fnv1a(tail)) + "\n" + std::string(tail);
}

// Finishes an append that a crash interrupted; a torn journal is dropped (the file was not touched).
void replay_journal(const fs::path& p) {
  const fs::path j = journal_path(p);
  std::error_code ec;
  if (!fs::is_regular_file(j, ec)) return;
  std::string text;
  {
    std::ifstream in(j, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  }
  std::istringstream head(text.substr(0, text.find('\n')));
  std::string magic;
  std::size_t offset = 0, len = 0;
  std::uint64_t sum = 0;
  const auto nl = text.find('\n');
  if (head >> magic >> offset >> len >> sum && magic == kJournalMagic && nl != std::string::npos &&
      text.size() - nl - 1 == len && fnv1a(std::string_view(text).substr(nl + 1)) == sum) {
    ChatFile f(p, O_RDWR);
    if (offset <= f.size) {
      f.write_at(offset, std::string_view(text).substr(nl + 1));
      f.finish(offset + len);
      log()->info("Finished an interrupted append to {}", core::log_text(core::paths::path_text(p)));
    }
  }
  fs::remove(j, ec);
}

// Where the loaded last part of a large history begins: the first message that begins in its last
// kMaxLoadBytes. Null when the file is not in the stored form.
struct LastPart {
  std::size_t offset;  // of the line feed before the message's "{"
  std::string items;   // the messages from there, without the list's end
};
std::optional<LastPart> last_part(const ChatFile& f) {
  const std::size_t from = f.size - std::min(f.size, kMaxLoadBytes);
  std::string window = f.read_at(from, f.size - from);
  const auto first = window.find(kItemStart);
  if (!window.ends_with(kListEnd) || first == std::string::npos) return std::nullopt;
  window.resize(window.size() - kListEnd.size());
  return LastPart{from + first, window.substr(first)};
}

// `whole`: a large history is refused rather than cut (an append that rewrites the file must keep
// every message).
std::vector<ChatMessage> load_unlocked(const fs::path& p, std::string_view recording_id, bool whole = false) {
  if (!core::paths::path_exists(p)) return {};
  replay_journal(p);
  ChatFile f(p, O_RDONLY);
  if (f.size <= kMaxLoadBytes) return parse_or_fail(f.read_at(0, f.size), false);
  auto part = whole ? std::nullopt : last_part(f);
  if (!part)
    throw core::Error("Failed to read chat history: the file is larger than " + std::to_string(kMaxLoadBytes >> 20) +
                      " MB and not in the stored form");
  auto messages = parse_or_fail("[" + part->items + "]", true);
  log()->warn("Chat history of recording {} holds {} bytes; only its last {} messages are loaded",
              core::log_text(recording_id), f.size, messages.size());
  return messages;
}

// The page stores the whole list it loaded again after every exchange. When that list begins with
// the first message of a large history's loaded last part, the messages before that part are kept:
// the file's text up to there, ending in the comma before the part.
std::optional<std::string> older_messages(const fs::path& p, const std::vector<ChatMessage>& messages) {
  if (messages.empty() || !core::paths::path_exists(p)) return std::nullopt;
  ChatFile f(p, O_RDONLY);
  if (f.size <= kMaxLoadBytes) return std::nullopt;
  auto part = last_part(f);
  if (!part || part->offset <= kListStart.size()) return std::nullopt;
  const auto item_end = part->items.find(std::string(kItemEnd) + ",");
  const auto first_len = item_end == std::string::npos ? part->items.size() : item_end + kItemEnd.size();
  try {
    auto first = parse_or_fail("[" + part->items.substr(0, first_len) + "]", true);
    if (first.empty() || !(first[0] == messages[0])) return std::nullopt;
  } catch (const core::Error&) {
    return std::nullopt;
  }
  std::string prefix = f.read_at(0, part->offset);
  if (!prefix.starts_with(kListStart) || !prefix.ends_with("\n    },")) return std::nullopt;
  return prefix;
}

void save_unlocked(const fs::path& p, std::string_view recording_id, const std::vector<ChatMessage>& messages) {
  std::error_code ec;
  core::paths::create_private_dirs(p.parent_path(), ec);
  if (ec) throw core::Error("Failed to create directory: " + ec.message());
  std::string text;
  try {
    text = chat_history_text(messages);
  } catch (const std::exception& e) {
    throw core::Error("Failed to serialize chat history: " + core::error_text(e));
  }
  try {
    // An interrupted append belongs to the file being replaced: finish it first, so the journal
    // never outlives the file it was written for.
    replay_journal(p);
  } catch (const std::exception& e) {
    throw core::Error("Failed to write chat history: " + core::error_text(e));
  }
  try {
    if (auto older = older_messages(p, messages)) text = *older + text.substr(kListStart.size());
  } catch (const core::Error&) {
    // An unreadable old file is replaced by the list as given.
  }
  try {
    core::paths::write_file_atomic(p, text);
  } catch (const std::exception& e) {
    throw core::Error("Failed to write chat history: " + core::error_text(e));
  }
  log()->info("Saved chat history for recording {}", core::log_text(recording_id));
}

// Appends `m` in place when the file is large and ends as the writer left it: a list whose last
// message reads as a message. Returns false when it did not (the caller rewrites the whole list).
bool append_in_place(const fs::path& p, std::string_view recording_id, const ChatMessage& m) {
  if (!core::paths::path_exists(p)) return false;
  replay_journal(p);
  ChatFile f(p, O_RDWR);
  if (f.size <= kMaxRewriteBytes) return false;
  if (f.read_at(0, kListStart.size() + kItemStart.size()) != std::string(kListStart) + std::string(kItemStart))
    return false;
  // The last message, from its start to the end of the file.
  std::size_t back = std::min<std::size_t>(f.size, 64 << 10);
  std::string tail = f.read_at(f.size - back, back);
  auto start = tail.rfind(kItemStart);
  if (start == std::string::npos && back < f.size) {
    back = std::min(f.size, kMaxLoadBytes);
    tail = f.read_at(f.size - back, back);
    start = tail.rfind(kItemStart);
  }
  if (start == std::string::npos || !tail.ends_with(std::string(kItemEnd) + std::string(kListEnd))) return false;
  try {
    const auto item = std::string_view(tail).substr(start, tail.size() - kListEnd.size() - start);
    if (parse_or_fail("[" + std::string(item) + "]", true).size() != 1) return false;
  } catch (const core::Error&) {
    return false;
  }
  std::string text;
  try {
    text = chat_history_text({m});
  } catch (const std::exception& e) {
    throw core::Error("Failed to serialize chat history: " + core::error_text(e));
  }
  // The new message as the writer writes it inside the list, then the list's end.
  const std::size_t offset = f.size - kListEnd.size();
  const std::string new_end = "," + text.substr(kListStart.size());
  try {
    core::paths::write_file_atomic(journal_path(p), journal_text(offset, new_end));
  } catch (const std::exception& e) {
    throw core::Error("Failed to write chat history: " + core::error_text(e));
  }
  f.write_at(offset, new_end);
  f.finish(offset + new_end.size());
  std::error_code ec;
  fs::remove(journal_path(p), ec);
  log()->info("Saved chat history for recording {}", core::log_text(recording_id));
  return true;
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
  return db::recording_files::recording_folder(app, recording_id) / kChatHistoryFile;
}

std::vector<ChatMessage> load_chat_history(const core::AppHandle& app, std::string_view recording_id) {
  const fs::path p = get_chat_history_path(app, recording_id);
  auto lock = file_lock(p);
  std::lock_guard l(*lock);
  return load_unlocked(p, recording_id);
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
  ChatMessage m{std::move(role), std::move(content), core::time::to_rfc3339(core::time::now())};
  if (append_in_place(p, recording_id, m)) return;
  auto messages = load_unlocked(p, recording_id, true);
  messages.push_back(std::move(m));
  save_unlocked(p, recording_id, messages);
}

}  // namespace llm::chat_history
