// Captures the lines one module logger writes while the object lives.
#pragma once

#include "core/log.h"

#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// Adds its own sink to a logger that others may share, and takes out just that sink again at the
// end. spdlog doesn't lock the sink list, so no other thread may be logging through it at either
// moment.
class LogCapture {
 public:
  explicit LogCapture(const std::string& module) : logger_(core::logger(module)) {
    sink_->set_pattern("%l %v");
    logger_->sinks().push_back(sink_);
    old_level_ = logger_->level();
    logger_->set_level(spdlog::level::debug);
  }
  ~LogCapture() {
    auto& s = logger_->sinks();
    s.erase(std::remove(s.begin(), s.end(), sink_), s.end());
    logger_->set_level(old_level_);
  }
  // Lines as "<level> <message>", oldest first.
  std::vector<std::string> lines() const {
    auto l = sink_->last_formatted();
    // The formatter ends each line with the platform's line break, which would spoil exact
    // comparisons.
    for (auto& x : l)
      while (!x.empty() && (x.back() == '\n' || x.back() == '\r')) x.pop_back();
    return l;
  }
  bool contains(const std::string& part) const {
    auto l = lines();
    return std::any_of(l.begin(), l.end(), [&](const std::string& x) { return x.find(part) != std::string::npos; });
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  // Holds the newest 512 lines; after 600, the first 88 are gone.
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(512);
  spdlog::level::level_enum old_level_;
};

}  // namespace testsupport
