#include "memory_profiler/memory_profiler.h"

#include "core/log.h"

#include <unistd.h>

#include <fstream>

namespace memory_profiler {

std::optional<MemoryUsage> current_usage() {
  std::ifstream in("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  if (!(in >> size >> resident)) return std::nullopt;
  const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  return MemoryUsage{size * page, resident * page};
}

void log_memory_usage_always(const std::string& label) {
  static auto l = core::logger("memory_profiler");
  if (auto u = current_usage())
    l->log(spdlog::level::info, "[MEMORY] {}: rss={:.1f} MB, virtual={:.1f} MB", label, u->resident_bytes / 1048576.0,
           u->virtual_bytes / 1048576.0);
  else
    l->log(spdlog::level::info, "[MEMORY] {}: memory use unavailable", label);
}

}  // namespace memory_profiler
