// Memory-use log lines under a label, read from /proc/self/statm.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace memory_profiler {

struct MemoryUsage {
  std::uint64_t virtual_bytes = 0;
  std::uint64_t resident_bytes = 0;
};

// The process's current memory use; empty when /proc cannot be read.
std::optional<MemoryUsage> current_usage();

// Logs the current memory use under `label`, whatever the log level of this module.
void log_memory_usage_always(const std::string& label);

}  // namespace memory_profiler
