/*
 * Lets the page read the program's memory use and switch profiling on or off. The switch is a
 * process-wide atomic flag owned by the profiler, and the handlers take no arguments and run
 * synchronously.
 */
#include "commands/memory_profiler/memory_profiler_commands.h"

#include "core/log.h"
#include "dispatch/dispatch.h"
#include "memory_profiler/memory_profiler.h"

namespace commands::memory_profiler {

using ::memory_profiler::format_bytes;
using ::memory_profiler::get_memory_usage;
using ::memory_profiler::log_memory_usage;
using ::memory_profiler::PROFILER_ENABLED;

namespace {

const auto& log() { return core::module_logger<"memory_profiler">(); }

dispatch::SyncBody get_app_memory_usage_command(const dispatch::Args&) {
  // Measured when the body runs, not when the handler is called, and returned as formatted text.
  return []() -> core::json { return format_bytes(get_memory_usage()); };
}

dispatch::SyncBody enable_memory_profiling_command(const dispatch::Args&) {
  return []() -> core::json {
    PROFILER_ENABLED.store(true);
    log()->info("[MEMORY] Memory profiling enabled");
    // Logged right after the flag is raised, giving later measurements a starting figure to
    // compare with.
    log_memory_usage("profiling-enabled");
    return nullptr;
  };
}

dispatch::SyncBody disable_memory_profiling_command(const dispatch::Args&) {
  return []() -> core::json {
    PROFILER_ENABLED.store(false);
    log()->info("[MEMORY] Memory profiling disabled");
    return nullptr;
  };
}

}  // namespace

dispatch::CommandTable memory_profiler_commands() {
  return {
      dispatch::Command::sync("get_app_memory_usage", get_app_memory_usage_command),
      dispatch::Command::sync("enable_memory_profiling", enable_memory_profiling_command),
      dispatch::Command::sync("disable_memory_profiling", disable_memory_profiling_command),
  };
}

}  // namespace commands::memory_profiler
