/*
 * Checks how byte counts are written out, when the memory profiler logs a line and at which level,
 * and that it can read the process's real usage. The threshold tests hand made-up figures to
 * `log_usage`, so they do not depend on the machine. Each call is judged against LAST_LOGGED_MB,
 * which earlier calls may have changed, so their order matters. Captured lines pile up within a
 * test, which makes the expected sizes running totals.
 */
#include "memory_profiler/memory_profiler.h"
#include "memory_profiler/memory_profiler_fixture.h"

using namespace memory_profiler;

namespace {

constexpr std::uint64_t MB = 1ull << 20;

TEST(FormatBytes, UnitsAndTwoDecimals) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 bytes"},           {1023, "1023 bytes"},        {1024, "1.00 KB"},
      {1536, "1.50 KB"},        {MB, "1.00 MB"},             {512 * MB + MB / 2, "512.50 MB"},
      {1ull << 30, "1.00 GB"},  {1610612736ull, "1.50 GB"},
  };
  for (auto& [b, text] : cases) EXPECT_EQ(format_bytes(b), text) << b;
}

TEST_F(MemoryProfilerTest, LogsOnlyOnGrowthHighUsageOrWhenEnabled) {
  // From 250, 300 is a growth of 50 and stays silent, while 351 is a growth of 101 and logs.
  LAST_LOGGED_MB = 250;
  log_usage("t1", 300 * MB);
  EXPECT_TRUE(cap.lines().empty());
  log_usage("t2", 351 * MB);
  ASSERT_EQ(cap.lines().size(), 1u);
  EXPECT_EQ(cap.lines()[0], "info [MEMORY] t2 - Usage: 351.00 MB (368050176 bytes)");
  EXPECT_EQ(LAST_LOGGED_MB.load(), 351u);

  // A fall never logs and keeps the higher value.
  LAST_LOGGED_MB = 900;
  log_usage("fall", 400 * MB);
  EXPECT_EQ(cap.lines().size(), 1u);
  EXPECT_EQ(LAST_LOGGED_MB.load(), 900u);

  // 1000 MB itself does not count as high; 1001 does, on every call.
  LAST_LOGGED_MB = 1000;
  // No growth since the last value, so only the high-usage rule could log here.
  log_usage("at1000", 1000 * MB);
  EXPECT_EQ(cap.lines().size(), 1u);
  log_usage("at1001", 1001 * MB);
  log_usage("again", 1001 * MB);
  EXPECT_EQ(cap.lines().size(), 3u);

  PROFILER_ENABLED = true;
  log_usage("enabled", 10 * MB);
  EXPECT_EQ(cap.lines().size(), 4u);
  // A logged line stores its figure even when it is lower: 1001 becomes 10.
  EXPECT_EQ(LAST_LOGGED_MB.load(), 10u);
}

TEST_F(MemoryProfilerTest, WarningAndErrorThresholds) {
  log_usage("w", 2500 * MB);
  auto l = cap.lines();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[1], "warning [MEMORY] ⚠️ HIGH MEMORY WARNING at w: 2.44 GB - Consider investigating");
  // Adds three lines, the error last; 6000 / 1024 gives the 5.86 GB.
  log_usage("c", 6000 * MB);
  l = cap.lines();
  ASSERT_EQ(l.size(), 5u);
  EXPECT_EQ(l[4], "error [MEMORY] 🚨 CRITICAL MEMORY at c: 5.86 GB - Memory leak likely!");
  log_usage("edge", 2000 * MB);  // info only: 2000 is not over the warning threshold
  EXPECT_EQ(cap.lines().size(), 6u);
  // The page names the checkpoint: a line feed or ESC in it cannot start a forged line.
  log_usage("x\n[MEMORY] forged\x1b[2J", 2500 * MB);
  l = cap.lines();
  ASSERT_EQ(l.size(), 8u);
  EXPECT_EQ(l[6], "info [MEMORY] x\\n[MEMORY] forged\\x1b[2J - Usage: 2.44 GB (2621440000 bytes)");
  EXPECT_EQ(l[7], "warning [MEMORY] ⚠️ HIGH MEMORY WARNING at x\\n[MEMORY] forged\\x1b[2J: 2.44 GB - Consider investigating");
}

TEST_F(MemoryProfilerTest, ReadsARealGrowingFigure) {
  const auto before = get_memory_usage();
  ASSERT_GT(before, 1 * MB);
  std::vector<char> block(64 * MB);
  // Touches the block throughout, so that it counts as memory in use.
  for (std::size_t i = 0; i < block.size(); i += 4096) block[i] = static_cast<char>(i);
  const auto after = get_memory_usage();
  // Leaves 4 MB of slack for other memory given back in between.
  EXPECT_GE(after, before + 60 * MB);
  // Uses the block after the second reading, so it cannot be optimised away before it.
  volatile char keep = block[4096];
  (void)keep;

  log_memory_usage_always("recording-start");
  EXPECT_NEAR(static_cast<double>(LAST_LOGGED_MB.load()), static_cast<double>(after >> 20), 4.0);
  EXPECT_TRUE(cap.contains("[MEMORY] recording-start - Usage: "));
}

}  // namespace
