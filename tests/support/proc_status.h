// Reading this test process's own figures from /proc/self/status.
#pragma once

#include <fstream>
#include <string>
#include <string_view>

namespace testsupport {

// The value of a "<field>: <n> kB" line of /proc/self/status (VmHWM, RssAnon ...), in KiB; -1 when
// the field is missing.
inline long proc_status_kib(std::string_view field) {
  std::ifstream in("/proc/self/status");
  const std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  return -1;
}

}  // namespace testsupport
