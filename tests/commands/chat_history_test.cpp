/*
 * Drives the load, save and append commands for a recording's chat history and checks the bytes
 * left in chat_history.json as well as the replies. Each test builds its own Fixture, and most
 * plant or save a file before the call they check. The large-file and journal tests make their
 * input with stored_history and their expected end with new_end. The two fit together because a
 * non-empty stored history closes with six bytes (newline, two spaces, bracket, newline, brace),
 * so an append keeps the first old.size() - 6 bytes and writes from there.
 */
#include "llm/fixture.h"
#include "commands/llm/assistant.h"
#include "support/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <regex>

using namespace llm_test;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(ChatHistory, StoredInItsExactPrettyForm) {
  Fixture f;
  const auto file = f.recording("r1") / "chat_history.json";
  EXPECT_EQ(f.call("load_chat_history", {{"recordingId", "r1"}}).value, json::array());

  // The content mixes characters JSON must escape (quote, backslash, newline, tab, control byte 1)
  // with é and €, which stay as raw UTF-8 in the file. The space after \x01 also ends the hex
  // escape. The second message shows that role, content and timestamp are stored as plain strings,
  // with no check of their meaning.
  json messages = json::array({json{{"role", "user"}, {"content", "Quote \" back\\slash\nline\ttab\x01 é €"}, {"timestamp", "t1"}},
                               json{{"role", "odd role"}, {"content", ""}, {"timestamp", "not a time"}}});
  auto r = f.call("save_chat_history", {{"recordingId", "r1"}, {"messages", messages}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(read(file),
            "{\n"
            "  \"messages\": [\n"
            "    {\n"
            "      \"role\": \"user\",\n"
            "      \"content\": \"Quote \\\" back\\\\slash\\nline\\ttab\\u0001 é €\",\n"
            "      \"timestamp\": \"t1\"\n"
            "    },\n"
            "    {\n"
            "      \"role\": \"odd role\",\n"
            "      \"content\": \"\",\n"
            "      \"timestamp\": \"not a time\"\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(f.call("load_chat_history", {{"recordingId", "r1"}}).value, messages);

  ASSERT_TRUE(f.call("save_chat_history", {{"recordingId", "r1"}, {"messages", json::array()}}).ok);
  EXPECT_EQ(read(file), "{\n  \"messages\": []\n}");
  // A temporary file left behind by either save would show up here as a second name.
  for (auto& e : fs::directory_iterator(f.recording("r1"))) EXPECT_EQ(e.path().filename(), "chat_history.json");

  // Extra keys are read past and gone after the next save.
  write(file, R"({"messages":[{"role":"a","content":"b","timestamp":"c","extra":1}],"other":true}  )" "\n");
  r = f.call("load_chat_history", {{"recordingId", "r1"}});
  EXPECT_EQ(r.value, json::array({json{{"role", "a"}, {"content", "b"}, {"timestamp", "c"}}}));
  ASSERT_TRUE(f.call("save_chat_history", {{"recordingId", "r1"}, {"messages", r.value}}).ok);
  EXPECT_EQ(read(file).find("extra"), std::string::npos);

  EXPECT_EQ(f.call("save_chat_history", {{"recordingId", ".."}, {"messages", json::array()}}).error, "Invalid recording id");
  // The message lacks content and timestamp. Missing keys are not filled in with empty strings;
  // they make the whole argument invalid.
  EXPECT_THAT(f.call("save_chat_history", {{"recordingId", "r1"}, {"messages", json::array({json{{"role", "a"}}})}}).error,
              HasSubstr("invalid args `messages`"));
}

TEST(ChatHistory, DamagedFilesFailAndStayUntouched) {
  Fixture f;
  const auto file = f.recording("r1") / "chat_history.json";
  // The prefix tells two failures apart. A missing key, a null where a string belongs, text after
  // the closing brace, a repeated key and an absent list are parse errors. The last case holds
  // byte 0xff, which can never occur in UTF-8, and is reported as a read error.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"messages":[{"role":"a","content":"b"}]})", "Failed to parse chat history: "},
      {R"({"messages":[{"role":null,"content":"b","timestamp":"c"}]})", "Failed to parse chat history: "},
      {R"({"messages":[]} x)", "Failed to parse chat history: "},
      {R"({"messages":[],"messages":[]})", "Failed to parse chat history: "},
      {R"({"other":[]})", "Failed to parse chat history: "},
      {"{\"messages\":[{\"role\":\"a\",\"content\":\"\xff\",\"timestamp\":\"c\"}]}", "Failed to read chat history: "},
  };
  for (const auto& [text, error] : cases) {
    write(file, text);
    auto r = f.call("load_chat_history", {{"recordingId", "r1"}});
    EXPECT_THAT(r.error, StartsWith(error)) << text;
    // The reply must be longer than the prefix, so some detail about the cause has to follow it.
    EXPECT_GT(r.error.size(), error.size()) << text;
    r = f.call("append_chat_message", {{"recordingId", "r1"}, {"role", "user"}, {"content", "hi"}});
    EXPECT_THAT(r.error, StartsWith(error)) << text;
    // Neither the failed load nor the failed append may change a byte, so the damaged text is
    // still there to be recovered by hand.
    EXPECT_EQ(read(file), text);
  }
  // A whole new list replaces a damaged file without reading it.
  EXPECT_TRUE(f.call("save_chat_history", {{"recordingId", "r1"}, {"messages", json::array()}}).ok);
  EXPECT_EQ(f.call("load_chat_history", {{"recordingId", "r1"}}).value, json::array());
}

TEST(ChatHistory, AppendsAreStampedAndNoneIsLostWhenTheyRace) {
  Fixture f;
  ASSERT_TRUE(f.call("append_chat_message", {{"recordingId", "new"}, {"role", "user"}, {"content", "first"}}).ok);
  auto list = f.call("load_chat_history", {{"recordingId", "new"}}).value;
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["content"], "first");
  const std::string ts = list[0]["timestamp"];
  // The offset must be +00:00. The fraction may be absent or have exactly 3, 6 or 9 digits.
  EXPECT_TRUE(std::regex_match(ts, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00)"))) << ts;

  std::vector<std::future<dispatch::Reply>> all;
  // All sixteen appends are started before the first reply is awaited, so their read and write
  // steps can overlap. Two appends working from the same old end would lose a message, and the
  // final count would fall below 1 + 16 = 17.
  for (int i = 0; i < 16; ++i)
    all.push_back(f.start("append_chat_message", {{"recordingId", "new"}, {"role", "assistant"}, {"content", std::to_string(i)}}));
  for (auto& a : all) EXPECT_TRUE(a.get().ok);
  EXPECT_EQ(f.call("load_chat_history", {{"recordingId", "new"}}).value.size(), 17u);
}

namespace {

// A history in the stored pretty form, built as text: `n` messages of about 270 bytes.
std::string stored_history(int n, const std::string& last_content = "") {
  const std::string pad(170, 'x');
  std::string text = "{\n  \"messages\": [\n";
  text.reserve(std::size_t(n) * 280 + 64);
  for (int i = 0; i < n; ++i) {
    if (i) text += ",\n";
    text += "    {\n      \"role\": \"user\",\n      \"content\": \"";
    // The conditional binds more loosely than +, so the whole "message i xxx" text is its second
    // branch. With n = 100000 and a last_content, only i = 99999 takes that text; an empty
    // last_content leaves the generated one in place.
    text += i + 1 == n && !last_content.empty() ? last_content : "message " + std::to_string(i) + " " + pad;
    text += "\",\n      \"timestamp\": \"2026-01-01T00:00:00+00:00\"\n    }";
  }
  return text + "\n  ]\n}";
}

// The values are pasted in unescaped, so a caller passes content in its JSON form, as the append
// test does with its quotes. The leading comma means the result only fits after an existing
// message.
std::string new_end(const std::string& role, const std::string& content, const std::string& ts) {
  return ",\n    {\n      \"role\": \"" + role + "\",\n      \"content\": \"" + content + "\",\n      \"timestamp\": \"" + ts +
         "\"\n    }\n  ]\n}";
}

}  // namespace

// 450,000 messages (about 120 MB): an append writes only the new end in place, and leaves no
// side file behind.
TEST(ChatHistory, AppendToALargeHistoryWritesOnlyItsEnd) {
  Fixture f;
  const auto file = f.recording("big") / "chat_history.json";
  fs::create_directories(file.parent_path());
  const std::string old = stored_history(450000);
  ASSERT_GT(old.size(), std::size_t(120) << 20);
  write(file, old);

  auto start = std::chrono::steady_clock::now();
  auto r = f.call("append_chat_message", {{"recordingId", "big"}, {"role", "assistant"}, {"content", "new \"one\""}});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_LT(took, std::chrono::seconds(5)) << "expected well under a second";

  const std::string now = read(file);
  ASSERT_GT(now.size(), old.size());
  EXPECT_EQ(now.compare(0, old.size() - 6, old, 0, old.size() - 6), 0);
  // 14 is the length of the searched text, from the quote before timestamp to the quote that opens
  // its value. The append picks the time itself, so the test reads it back before it can build the
  // expected end.
  const auto ts_at = now.rfind("\"timestamp\": \"") + 14;
  const std::string ts = now.substr(ts_at, now.find('"', ts_at) - ts_at);
  EXPECT_EQ(now.substr(old.size() - 6), new_end("assistant", "new \\\"one\\\"", ts));
  for (auto& e : fs::directory_iterator(file.parent_path())) EXPECT_EQ(e.path().filename(), "chat_history.json");
}

// Over 16 MB only the messages of the last part load (with a log line); when the page stores that
// list back with a new exchange, the older messages stay in the file.
TEST(ChatHistory, LargeHistoryLoadsItsLastPartAndASaveKeepsTheRest) {
  Fixture f;
  testsupport::LogCapture log{"llm::chat_history"};
  const auto file = f.recording("big") / "chat_history.json";
  fs::create_directories(file.parent_path());
  const std::string old = stored_history(100000, "the last one");
  ASSERT_GT(old.size(), std::size_t(16) << 20);
  write(file, old);

  auto r = f.call("load_chat_history", {{"recordingId", "big"}});
  ASSERT_TRUE(r.ok) << r.error;
  auto list = r.value;
  ASSERT_GT(list.size(), 1000u);
  // Fewer than the stored 100000 messages proves that the load was partial; the lower bound rules
  // out a reply with just a handful.
  ASSERT_LT(list.size(), 100000u);
  EXPECT_EQ(list.back()["content"], "the last one");
  EXPECT_TRUE(log.contains("Chat history of recording big holds " + std::to_string(old.size()) + " bytes; only its last " +
                           std::to_string(list.size()) + " messages are loaded"))
      << ::testing::PrintToString(log.lines());

  list.push_back(json{{"role", "user"}, {"content", "after"}, {"timestamp", "t"}});
  ASSERT_TRUE(f.call("save_chat_history", {{"recordingId", "big"}, {"messages", list}}).ok);
  const std::string now = read(file);
  EXPECT_EQ(now.compare(0, old.size() - 6, old, 0, old.size() - 6), 0);
  EXPECT_EQ(now.substr(old.size() - 6), new_end("user", "after", "t"));

  // A list that does not begin where the loaded part began replaces the whole history.
  ASSERT_TRUE(f.call("save_chat_history", {{"recordingId", "big"}, {"messages", json::array({list.back()})}}).ok);
  EXPECT_EQ(f.call("load_chat_history", {{"recordingId", "big"}}).value, json::array({list.back()}));
}

// A pipe where the history should be would block a reader for ever: it is refused at once.
TEST(ChatHistory, APipeInPlaceOfTheFileIsRefused) {
  Fixture f;
  const auto file = f.recording("p") / "chat_history.json";
  fs::create_directories(file.parent_path());
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  for (const char* name : {"load_chat_history", "append_chat_message"}) {
    // Started rather than called, so that a command stuck on opening the pipe fails the wait after
    // 20 seconds instead of hanging at this line.
    auto reply = f.start(name, {{"recordingId", "p"}, {"role", "user"}, {"content", "hi"}});
    ASSERT_EQ(reply.wait_for(std::chrono::seconds(20)), std::future_status::ready) << name;
    EXPECT_EQ(reply.get().error, "Failed to read chat history: not a regular file") << name;
  }
}

// An append interrupted after its journal was synced is finished by the next access; a torn
// journal is dropped and the history read as it was.
TEST(ChatHistory, InterruptedAppendsAreFinishedOrDropped) {
  Fixture f;
  const auto file = f.recording("j") / "chat_history.json";
  // The += adds to the file name without a separator, giving chat_history.json.append beside the
  // history. It works on a copy, so file keeps its value.
  const auto journal = fs::path(file) += ".append";
  fs::create_directories(file.parent_path());
  const std::string old = stored_history(5000);
  const std::string tail = new_end("user", "journaled", "t");
  std::uint64_t sum = 1469598103934665603ull;
  // The sum covers every byte of the complete tail, and unsigned arithmetic wraps modulo 2^64.
  // Reading the bytes as unsigned char keeps values above 127 from being sign-extended.
  for (unsigned char c : tail) sum = (sum ^ c) * 1099511628211ull;
  // The journal's first line gives the offset where the tail belongs, the tail's length and, added
  // below, its sum.
  const std::string head = "ostrel-chat-append " + std::to_string(old.size() - 6) + " " + std::to_string(tail.size()) + " ";

  write(file, old);
  // The header still promises the full length and sum while three bytes are missing, so the
  // journal cannot pass for complete.
  write(journal, head + std::to_string(sum) + "\n" + tail.substr(0, tail.size() - 3));  // torn
  auto list = f.call("load_chat_history", {{"recordingId", "j"}}).value;
  EXPECT_EQ(list.size(), 5000u);
  EXPECT_EQ(read(file), old);
  EXPECT_FALSE(fs::exists(journal));

  // The history has lost its closing bytes and ends inside a key, so it does not parse by itself.
  // The journal's offset points before the partial message, and writing the tail from there covers
  // it.
  write(file, old.substr(0, old.size() - 6) + ",\n    {\n      \"ro");  // the crash came mid-write
  write(journal, head + std::to_string(sum) + "\n" + tail);
  list = f.call("load_chat_history", {{"recordingId", "j"}}).value;
  ASSERT_EQ(list.size(), 5001u);
  EXPECT_EQ(list.back()["content"], "journaled");
  EXPECT_EQ(read(file), old.substr(0, old.size() - 6) + tail);
  EXPECT_FALSE(fs::exists(journal));
}
