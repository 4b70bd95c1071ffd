// What runs beside the state for one application: the start between its duplicate check and the
// setting of the current id (one at a time), the monotonic start of each recording, and the stop
// tasks that still finish their rows and take the last transcript lines. Stops and quitting wait
// for the first and the last.
#pragma once

#include "core/app.h"
#include "runtime/runtime.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace recorder {

class InFlight {
 public:
  // The claimed start's handle; none while another start is in progress.
  std::shared_ptr<runtime::Event> begin_start();
  // Ends the start that `begin_start` gave `claim`; a later start's claim stays.
  void end_start(const std::shared_ptr<runtime::Event>& claim);
  // Until no start is in progress (true), or `deadline` (false).
  runtime::Awaitable<bool> start_ended(std::optional<runtime::TimePoint> deadline);
  // Hands a stop to the start in progress, which then ends without recording once it gets
  // through; false when no start is in progress (any more).
  bool stop_start();
  // Whether a stop was handed to the start that `begin_start` gave `claim`.
  bool start_stopped(const std::shared_ptr<runtime::Event>& claim);

  // Recordings whose audio files wait for their removal (`keep_audio_files` off).
  void audio_to_be_removed(const std::string& id);
  void audio_removed(const std::string& id);
  bool audio_going(const std::string& id);

  void add_stop_task(runtime::Task t);
  std::vector<runtime::Task> stop_tasks();

  // The monotonic instant of a recording's start, for a length that a change of the system clock
  // cannot bend.
  void note_start(const std::string& id, runtime::TimePoint at);
  std::optional<runtime::Duration> take_elapsed(const std::string& id);

 private:
  std::mutex m_;
  std::map<std::string, runtime::TimePoint> started_;
  std::map<std::string, int> audio_going_;
  std::shared_ptr<runtime::Event> start_done_;
  bool start_stopped_ = false;
  std::vector<runtime::Task> stop_tasks_;
};

// The application's one InFlight, made at first use.
std::shared_ptr<InFlight> in_flight(const core::AppHandle& app);

// A start in progress until it set the current id or ended.
class StartClaim {
 public:
  explicit StartClaim(std::shared_ptr<InFlight> flight);
  ~StartClaim() { end(); }
  StartClaim(const StartClaim&) = delete;
  StartClaim& operator=(const StartClaim&) = delete;
  explicit operator bool() const { return static_cast<bool>(claim_); }
  // A stop gave up waiting for this start and handed itself to it.
  bool stopped() const { return claim_ && flight_->start_stopped(claim_); }
  void end();

 private:
  std::shared_ptr<InFlight> flight_;
  std::shared_ptr<runtime::Event> claim_;
};

}  // namespace recorder
