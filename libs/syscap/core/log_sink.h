// Where the library's log lines go: the system log in the library, a recorder in tests.
#pragma once

#include <string>

namespace syscap {

enum class LogLevel { info, standard, error };

class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void log(LogLevel level, const std::string& message) = 0;
};

}  // namespace syscap
