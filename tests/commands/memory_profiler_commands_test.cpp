// The memory commands through the dispatcher, over the real measurement of this process.
#include "commands/memory_profiler/memory_profiler_commands.h"

#include "dispatch/dispatch.h"
#include "memory_profiler/memory_profiler_fixture.h"
#include "support/commands.h"
#include "support/test_app.h"

#include <gtest/gtest.h>

#include <future>
#include <regex>

using namespace memory_profiler;

namespace {

// Uses the log capture of its base fixture and switches a flag that belongs to the whole process,
// so it ends with profiling off again.
TEST_F(MemoryProfilerTest, Commands) {
  testsupport::TestApp t;
  dispatch::Dispatcher d(t.app);
  d.install(commands::memory_profiler::memory_profiler_commands());
  auto call = [&](const char* name) {
    return testsupport::call_command(d, name);
  };
  auto usage = call("get_app_memory_usage");
  ASSERT_TRUE(usage.ok);
  // The whole text has to match, with two decimals: "12.30 MB" passes, "12.3 MB" does not.
  EXPECT_TRUE(std::regex_match(usage.value.get<std::string>(), std::regex(R"(\d+\.\d\d MB)")));

  EXPECT_TRUE(call("enable_memory_profiling").value.is_null());
  EXPECT_TRUE(PROFILER_ENABLED.load());
  auto l = cap.lines();
  // Enabling logs its own line and takes a first measurement at once. The usage query before it
  // logged nothing, or the count would be higher.
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0], "info [MEMORY] Memory profiling enabled");
  EXPECT_EQ(l[1].rfind("info [MEMORY] profiling-enabled - Usage: ", 0), 0u);

  call("disable_memory_profiling");
  EXPECT_FALSE(PROFILER_ENABLED.load());
  EXPECT_EQ(cap.lines().back(), "info [MEMORY] Memory profiling disabled");
}

}  // namespace
