// Fetches the shareable content synchronously: one detached fetch task asks the back-end, and the
// caller waits for it at most `limit`.
#pragma once

#include "syscap/core/log_sink.h"
#include "syscap/core/services.h"

#include <chrono>
#include <memory>

namespace syscap {

inline constexpr std::chrono::duration<double> kContentWaitLimit{3.0};

// The content, or the library's timeout error (domain "SCK", code -3) when the back-end answered
// with an error or not within `limit`; the back-end's own error goes to the log only.
Outcome<ShareableContent> await_shareable_content(const std::shared_ptr<CaptureServices>& services,
                                                  const std::shared_ptr<LogSink>& log,
                                                  std::chrono::duration<double> limit = kContentWaitLimit);

}  // namespace syscap
