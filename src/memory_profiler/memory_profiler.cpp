/*
 * Reads the process's resident size from /proc and writes it to the log, either filtered by
 * thresholds or unconditionally. Both routes store the value they log, in whole MiB, in one shared
 * atomic, and the next growth test is measured against it.
 */
#include "memory_profiler/memory_profiler.h"

#include "core/log.h"

#include <fmt/format.h>
#include <unistd.h>

#include <fstream>
#include <mutex>

namespace memory_profiler {

namespace {

const auto& log() { return core::module_logger<"memory_profiler">(); }

constexpr std::uint64_t kKB = 1024, kMB = 1ull << 20, kGB = 1ull << 30;

std::string usage_line(const std::string& label, std::uint64_t b) {
  return fmt::format("[MEMORY] {} - Usage: {} ({} bytes)", core::log_text(label), format_bytes(b), b);
}

}  // namespace

std::string format_bytes(std::uint64_t b) {
  // The unit is chosen from the exact count: 1023 stays in bytes, 1024 becomes "1.00 KB".
  if (b < kKB) return fmt::format("{} bytes", b);
  if (b < kMB) return fmt::format("{:.2f} KB", static_cast<double>(b) / kKB);
  if (b < kGB) return fmt::format("{:.2f} MB", static_cast<double>(b) / kMB);
  return fmt::format("{:.2f} GB", static_cast<double>(b) / kGB);
}

std::uint64_t get_memory_usage() {
  // Only this process's own entry is read; measurements from several threads are serialised.
  static std::mutex m;
  std::lock_guard l(m);
  std::ifstream in("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  if (!(in >> size >> resident)) return 0;
  // statm counts pages, so 25,000 resident pages of 4096 bytes give 102,400,000 bytes.
  return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

void log_usage(const std::string& label, std::uint64_t b) {
  const std::uint64_t mb = b >> 20;
  // Growth counts from the last logged value, not the last reading: with 300 stored, 400 stays
  // silent and 401 is logged, so slow growth still adds up.
  const bool grew = mb > LAST_LOGGED_MB.load(std::memory_order_relaxed) + 100;
  if (!(mb > 1000 || PROFILER_ENABLED.load() || grew)) return;
  LAST_LOGGED_MB.store(mb, std::memory_order_relaxed);
  log()->info(usage_line(label, b));
  // The levels add up: at 5001 a reading gets the info line, the warning and the error.
  if (mb > 2000)
    log()->warn("[MEMORY] ⚠️ HIGH MEMORY WARNING at {}: {} - Consider investigating", core::log_text(label), format_bytes(b));
  if (mb > 5000) log()->error("[MEMORY] 🚨 CRITICAL MEMORY at {}: {} - Memory leak likely!", core::log_text(label), format_bytes(b));
}

void log_memory_usage(const std::string& label) { log_usage(label, get_memory_usage()); }

void log_memory_usage_always(const std::string& label) {
  const auto b = get_memory_usage();
  LAST_LOGGED_MB.store(b >> 20, std::memory_order_relaxed);
  log()->info(usage_line(label, b));
}

}  // namespace memory_profiler
