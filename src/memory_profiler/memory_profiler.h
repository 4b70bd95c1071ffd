// Measures the program's own resident memory and writes it to the log: always at the fixed points
// of a recording, and otherwise only when profiling is on, usage is high or it has grown markedly.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace memory_profiler {

inline std::atomic<bool> PROFILER_ENABLED{false};
// Usage in whole MiB at the last logged measurement (relaxed, no lock: only the line count varies).
inline std::atomic<std::uint64_t> LAST_LOGGED_MB{0};

// "512 bytes", "1.00 KB", "245.31 MB", "1.50 GB".
std::string format_bytes(std::uint64_t bytes);

// Resident bytes of this process (from /proc/self/statm), 0 when it cannot be read.
std::uint64_t get_memory_usage();

// Logs `bytes` under `label` when it is over 1000 MB, profiling is on, or it grew by more than
// 100 MB since the last logged value; adds a warning over 2000 MB and an error over 5000 MB.
void log_usage(const std::string& label, std::uint64_t bytes);
void log_memory_usage(const std::string& label);
void log_memory_usage_always(const std::string& label);

}  // namespace memory_profiler
