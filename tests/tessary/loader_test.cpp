// The program's loader of libTessary: the search places and their order, binding all fifteen
// functions or none, and the availability mapping.
#include "os/process.h"
#include "support/log_capture.h"
#include "support/test_app.h"
#include "tessary/tessary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

// The order here does not matter, since the test sorts a copy. A function added to or removed from
// the library's interface has to be changed here too.
const std::vector<std::string> kExports = {
    "ai_free_string",         "ai_llm_cancel",          "ai_llm_check_availability",    "ai_llm_create_session",
    "ai_llm_destroy_session", "ai_llm_respond_streaming", "ai_llm_respond_sync",        "ai_speech_check_assets",
    "ai_speech_check_availability", "ai_speech_create_session", "ai_speech_destroy_session", "ai_speech_end_audio",
    "ai_speech_feed_audio",   "ai_speech_start",        "ai_speech_stop"};

}  // namespace

TEST(TessaryLibrary, ExportsExactlyTheFifteenFunctions) {
  // Lists the dynamic symbols that the built library defines itself, so functions it merely
  // imports do not appear.
  auto r = os::run({"nm", "-D", "--defined-only", TESSARY_LIBRARY}, std::chrono::seconds(20));
  ASSERT_EQ(r.exit_status, 0) << r.error;
  std::vector<std::string> names;
  std::istringstream in(r.output);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string addr, type, name;
    // A line of nm's output has three fields, such as "0000000000001139 T ai_free_string". T marks
    // a global symbol in the code section; another letter, such as W for a weak symbol or B for
    // data, is an export that should not be there.
    fields >> addr >> type >> name;
    if (type == "T") names.push_back(name);
    else ADD_FAILURE() << "unexpected export: " << line;
  }
  std::sort(names.begin(), names.end());
  auto expected = kExports;
  std::sort(expected.begin(), expected.end());
  // With both lists sorted, one comparison catches a missing function as well as an extra one.
  EXPECT_EQ(names, expected);
}

TEST(TessaryLoader, SearchOrderBindingAndFailures) {
  testsupport::TempDir dir;
  const fs::path junk = dir.path() / "libTessary.so";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // loader opens the file. The file exists but cannot be loaded, which is a different case from a
  // path with nothing there.
  std::ofstream(junk) << "not a library";

  {  // Nothing anywhere: one info line.
    testsupport::LogCapture logs("tessary");
    EXPECT_FALSE(tessary::search_library({{"program folder", dir.path() / "none.so"}, {"env", dir.path() / "no.so"}}));
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"info Tessary library not found (optional feature)"});
  }
  {  // A broken first place, then the real library: used, and the failure is not logged.
    testsupport::LogCapture logs("tessary");
    // The first part of each place is only a label for the log: "env" here names the path in the
    // expected line, and no variable is read.
    auto api = tessary::search_library({{"program folder", junk}, {"env", TESSARY_LIBRARY}});
    ASSERT_TRUE(api);
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"info Loaded Tessary from env: " + std::string(TESSARY_LIBRARY)});
    EXPECT_EQ(api->llm_check_availability(), 1);
    void* s = api->speech_create_session("en_US");
    EXPECT_EQ(api->speech_start(s, nullptr, nullptr, nullptr), -1);
    api->speech_destroy_session(s);
    void* l = api->llm_create_session(nullptr);
    EXPECT_EQ(api->llm_respond_sync(l, "hi"), nullptr);  // no model here: the reply fails at once
    api->llm_destroy_session(l);
  }
  {  // Fourteen of fifteen, and a file that is not a library: neither is used; both are reported.
    testsupport::LogCapture logs("tessary");
    // The second library lacks ai_free_string, as the last check shows. One missing function is
    // enough to refuse the whole library, so a caller does not get an api with a gap in it.
    EXPECT_FALSE(tessary::search_library({{"program folder", junk}, {"build output", TESSARY_FOURTEEN}}));
    // Both failures go into a single log entry with line breaks inside it, so the count is one.
    // What follows the colon is not compared in full, as the cause comes from the system's loader.
    ASSERT_EQ(logs.lines().size(), 1u);
    const std::string line = logs.lines()[0];
    EXPECT_THAT(line, HasSubstr("warning Tessary library not loaded (optional feature):\nLibrary load failed for " + junk.string() + ": "));
    EXPECT_THAT(line, HasSubstr("\nSymbol load failed for " + std::string(TESSARY_FOURTEEN) + ": "));
    EXPECT_THAT(line, HasSubstr("ai_free_string"));
  }
  // The standard places: beside the program first, the build output, then the variable.
  setenv("AI_DYLIB_PATH", junk.c_str(), 1);
  // The variable is read during this call, so it is set just before and removed right after, to
  // keep it out of other tests. Its path is listed even though the file is no library: the places
  // are not tried here.
  auto places = tessary::standard_places();
  unsetenv("AI_DYLIB_PATH");
  ASSERT_EQ(places.size(), 4u);
  EXPECT_EQ(places[0].path.filename(), "libTessary.so");
  EXPECT_EQ(places[1].path.parent_path().filename(), "tessary");
  EXPECT_EQ(places[2].path, TESSARY_LIBRARY);
  EXPECT_EQ(places[3].path, junk);
}

TEST(TessaryLoader, StatusCodes) {
  const std::pair<std::int32_t, const char*> cases[] = {
      {0, R"j({"available":true,"status":"available","reason":"Available"})j"},
      {1, R"j({"available":false,"status":"device_not_eligible","reason":"Device not eligible (Linux has no on-device AI models)"})j"},
      {2, R"j({"available":false,"status":"not_enabled","reason":"On-device AI not enabled"})j"},
      {3, R"j({"available":false,"status":"model_not_ready","reason":"Model not ready (downloading...)"})j"},
      {4, R"j({"available":false,"status":"os_too_old","reason":"Operating system too old for on-device AI"})j"},
      {7, R"j({"available":false,"status":"not_available","reason":"On-device AI not available"})j"},
      {-1, R"j({"available":false,"status":"not_available","reason":"On-device AI not available"})j"},
  };
  // Codes outside the known range, here 7 and -1, fall back to not_available.
  for (auto [code, text] : cases) {
    auto f = tessary::feature_from_code(code);
    // The JSON is compared as text, so the order of its keys counts too: status stands before
    // reason, which is not alphabetical. The same feature fills both places of the pair, and only
    // llm is looked at.
    EXPECT_EQ(tessary::to_json({f, f})["llm"].dump(), text) << code;
  }
}
