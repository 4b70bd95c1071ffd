// The on-device AI commands through the program's table, over the real bridge library of this
// build: its availability and the two backend settings.
#include "dispatch/dispatch.h"
#include "lib/run.h"
#include "support/commands.h"
#include "support/test_app.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

using core::json;

TEST(TessaryCommands, AvailabilityAndBackendsOverTheRealLibrary) {
  testsupport::TestApp t;
  dispatch::Dispatcher d{t.app};
  ostrel::register_commands(d);
  auto r = testsupport::call_command(d, "check_tessary_availability");
  ASSERT_TRUE(r.ok);
  // The answer is compared as dumped text, so the order of the keys and the compact form count as
  // well as the values.
  const std::string not_eligible =
      R"j({"available":false,"status":"device_not_eligible","reason":"Device not eligible (Linux has no on-device AI models)"})j";
  EXPECT_EQ(r.value.dump(), R"j({"llm":)j" + not_eligible + R"j(,"speech":)j" + not_eligible + "}");

  // These reads come before any backend is set, so they show the defaults.
  EXPECT_EQ(testsupport::call_command(d, "get_llm_backend").value, "llama_run");
  EXPECT_EQ(testsupport::call_command(d, "get_transcription_backend").value, "whisper");
  // The name is a known one, yet it is refused because the model is unavailable, with the same
  // reason that the availability command gave above.
  EXPECT_EQ(testsupport::call_command(d, "set_llm_backend", {{"backend", "apple_foundation"}}).error,
            "On-device language model not available: Device not eligible (Linux has no on-device AI models)");
  EXPECT_EQ(testsupport::call_command(d, "set_transcription_backend", {{"backend", "apple_speech"}}).error,
            "On-device speech recognition not available: Device not eligible (Linux has no on-device AI models)");
  // Names are matched by exact case: Llama_run is refused although llama_run is accepted below.
  EXPECT_EQ(testsupport::call_command(d, "set_llm_backend", {{"backend", "Llama_run"}}).error,
            "Invalid LLM backend: Llama_run");
  // An empty name is treated as an unknown one, so the message ends right after the colon and
  // space.
  EXPECT_EQ(testsupport::call_command(d, "set_transcription_backend", {{"backend", ""}}).error,
            "Invalid transcription backend: ");
  ASSERT_TRUE(testsupport::call_command(d, "set_llm_backend", {{"backend", "llama_run"}}).ok);
  ASSERT_TRUE(testsupport::call_command(d, "set_transcription_backend", {{"backend", "whisper"}}).ok);
  // Reading the file directly shows that both settings reached the disk, not just the memory of
  // the running application.
  std::ifstream in(t.app_data() / "settings.json");
  const json stored = json::parse(in);
  EXPECT_EQ(stored["llm_backend"], "llama_run");
  EXPECT_EQ(stored["transcription_backend"], "whisper");

  // A stored text comes back as it is; any other stored value gives the default.
  auto store = t.app->stores().open();
  // Writing to the store directly goes round the name check of set_llm_backend, which would refuse
  // this text.
  store->set("llm_backend", "something else");
  store->set("transcription_backend", 3);
  EXPECT_EQ(testsupport::call_command(d, "get_llm_backend").value, "something else");
  EXPECT_EQ(testsupport::call_command(d, "get_transcription_backend").value, "whisper");
}
