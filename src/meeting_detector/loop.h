// The detection loop: a pass every 3 s, the meeting's start (by the sensitivity), its end (after
// the grace period below the end threshold) and the page's events. The pass, the clock, the pause
// and the event sink are injected, so the loop's event sequences are tested without sleeping.
#pragma once

// The loop (`meeting_detector::run_detection_loop`) sees only the state's cells (`LoopCells`) and
// its hooks (pass, emit, clock, pause); `commands::meeting` builds both from the state and the
// application handle, which the task holds weakly. Tests hand the commands their own pass.

#include "core/json.h"
#include "meeting_detector/meeting_info.h"
#include "runtime/runtime.h"
#include "runtime/sync.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace meeting_detector {

inline constexpr float kEndThreshold = 0.3f;
inline constexpr std::chrono::seconds kPassPause{3};

// The cells of the application state that the loop reads at every pass (and `meeting_active`,
// which it writes), each through its own lock.
struct LoopCells {
  runtime::Shared<bool> meeting_active;
  runtime::Shared<bool> auto_record_on_meeting;
  runtime::Shared<DetectionMode> detection_mode;
  runtime::Shared<ConfidenceLevel> detection_sensitivity;
  runtime::Shared<ConfidenceLevel> auto_record_threshold;
  runtime::Shared<bool> auto_stop_enabled;
  runtime::Shared<std::uint64_t> meeting_end_grace_period;
};

struct LoopHooks {
  std::function<runtime::Awaitable<MeetingInfo>(DetectionMode)> pass;
  // Sends an event to every window; a failure is ignored.
  std::function<void(const std::string&, const core::json&)> emit;
  std::function<runtime::TimePoint()> now = [] { return runtime::Clock::now(); };
  // The wait between passes; kPassPause when empty.
  std::function<runtime::Awaitable<void>()> pause;
};

// Runs passes until `running` reads false at the top of a pass. Each loop starts outside a meeting.
runtime::Awaitable<void> run_detection_loop(std::shared_ptr<std::atomic<bool>> running, LoopCells cells,
                                            LoopHooks hooks);

}  // namespace meeting_detector
