/*
 * Drives the save, load and append commands for a recording's chat history through a dispatcher,
 * then compares both the replies and the bytes of chat_history.json in that recording's folder.
 * Save replaces the whole list, while append has to get through the stored list first, so a
 * damaged file stops append but not save. Each test builds its own Fixture, and order matters
 * within a test, because later checks build on the file left by earlier calls.
 */
#include "fixture.h"
#include "llm/assistant.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

using namespace llm_test;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(ChatHistory, StoredInItsExactPrettyForm) {
  Fixture f;
  const auto file = f.recording("r1") / "chat_history.json";
  // Nothing has been saved yet: loading a history that does not exist gives an empty list, not an
  // error.
  EXPECT_EQ(f.call("load_chat_history", {{"recordingId", "r1"}}).value, json::array());

  // The space after \x01 ends the hex escape. An unknown role, empty content and a timestamp that
  // is not a time must be stored unchanged, since these fields are plain text here.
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
  // No temporary file may be left beside the history after a save.
  for (auto& e : fs::directory_iterator(f.recording("r1"))) EXPECT_EQ(e.path().filename(), "chat_history.json");

  // Extra keys are read past and gone after the next save.
  write(file, R"({"messages":[{"role":"a","content":"b","timestamp":"c","extra":1}],"other":true}  )" "\n");
  r = f.call("load_chat_history", {{"recordingId", "r1"}});
  EXPECT_EQ(r.value, json::array({json{{"role", "a"}, {"content", "b"}, {"timestamp", "c"}}}));
  ASSERT_TRUE(f.call("save_chat_history", {{"recordingId", "r1"}, {"messages", r.value}}).ok);
  EXPECT_EQ(read(file).find("extra"), std::string::npos);

  // As a path component, ".." would lead out of the recordings folder.
  EXPECT_EQ(f.call("save_chat_history", {{"recordingId", ".."}, {"messages", json::array()}}).error, "Invalid recording id");
  EXPECT_THAT(f.call("save_chat_history", {{"recordingId", "r1"}, {"messages", json::array({json{{"role", "a"}}})}}).error,
              HasSubstr("invalid args `messages`"));
}

TEST(ChatHistory, DamagedFilesFailAndStayUntouched) {
  Fixture f;
  const auto file = f.recording("r1") / "chat_history.json";
  // In order: a missing field, a null role, text after the end, a repeated key, no message list,
  // and a byte that UTF-8 does not allow. The last one fails as a read error, before parsing.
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
    // The message must be longer than its prefix, so some detail of the cause follows.
    EXPECT_GT(r.error.size(), error.size()) << text;
    r = f.call("append_chat_message", {{"recordingId", "r1"}, {"role", "user"}, {"content", "hi"}});
    EXPECT_THAT(r.error, StartsWith(error)) << text;
    // The refused append must not have rewritten the file, or the user's damaged but perhaps
    // recoverable text would be lost.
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
  // The offset is written +00:00 rather than Z, and a fraction, if there is one, has 3, 6 or 9
  // digits.
  EXPECT_TRUE(std::regex_match(ts, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00)"))) << ts;

  std::vector<std::future<dispatch::Reply>> all;
  // All 16 appends are started before one is waited for. If two read the same list and each wrote
  // it back, one message would vanish; 1 first message + 16 gives the 17 expected below. Their
  // order is not checked.
  for (int i = 0; i < 16; ++i)
    all.push_back(f.start("append_chat_message", {{"recordingId", "new"}, {"role", "assistant"}, {"content", std::to_string(i)}}));
  for (auto& a : all) EXPECT_TRUE(a.get().ok);
  EXPECT_EQ(f.call("load_chat_history", {{"recordingId", "new"}}).value.size(), 17u);
}
