// Reading a process's figures from /proc/<pid>/status (this test process's by default).
#pragma once

#include <fstream>
#include <string>
#include <string_view>

namespace testsupport {

// The value of a "<field>: <n> kB" line of /proc/<process>/status (VmHWM, RssAnon ...), in KiB; -1
// when the field is missing or the process is gone.
inline long proc_status_kib(std::string_view field, const std::string& process = "self") {
  std::ifstream in("/proc/" + process + "/status");
  const std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  return -1;
}

}  // namespace testsupport
