// Each test starts with profiling off and nothing logged yet, and captures the profiler's lines.
#pragma once

#include "memory_profiler/memory_profiler.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

struct MemoryProfilerTest : ::testing::Test {
  void SetUp() override {
    memory_profiler::PROFILER_ENABLED = false;
    memory_profiler::LAST_LOGGED_MB = 0;
  }
  testsupport::LogCapture cap{"memory_profiler"};
};
