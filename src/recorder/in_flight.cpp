/*
 * Keeps, under one mutex, the claim of the start in progress, the start instants, the pending
 * audio removals and the stop tasks. The claim is an event: begin_start hands it out, start_ended
 * waits on it, and end_start sets and drops it. A stop only raises a flag, which the claim's
 * holder has to ask for.
 */
#include "recorder/in_flight.h"

namespace recorder {

std::shared_ptr<runtime::Event> InFlight::begin_start() {
  std::lock_guard l(m_);
  if (start_done_) return nullptr;
  start_done_ = std::make_shared<runtime::Event>();
  start_stopped_ = false;
  return start_done_;
}

bool InFlight::stop_start() {
  std::lock_guard l(m_);
  if (!start_done_) return false;
  start_stopped_ = true;
  return true;
}

bool InFlight::start_stopped(const std::shared_ptr<runtime::Event>& claim) {
  std::lock_guard l(m_);
  return claim && start_done_ == claim && start_stopped_;
}

void InFlight::end_start(const std::shared_ptr<runtime::Event>& claim) {
  std::lock_guard l(m_);
  if (!claim || start_done_ != claim) return;
  // Waiters hold their own reference to the event, so it outlives the reset.
  start_done_->set();
  start_done_.reset();
}

runtime::Awaitable<bool> InFlight::start_ended(std::optional<runtime::TimePoint> deadline) {
  std::shared_ptr<runtime::Event> done;
  {
    std::lock_guard l(m_);
    // Copied so that the mutex is free during the wait; end_start needs it to set the event.
    done = start_done_;
  }
  if (!done) co_return true;
  if (!deadline) {
    co_await done->wait();
    co_return true;
  }
  co_return co_await done->wait_until(*deadline);
}

void InFlight::audio_to_be_removed(const std::string& id) {
  std::lock_guard l(m_);
  ++audio_going_[id];
}

void InFlight::audio_removed(const std::string& id) {
  std::lock_guard l(m_);
  // Removals are counted: two announced for one id take two calls here, 2 to 1 to 0, before the id
  // goes.
  if (auto it = audio_going_.find(id); it != audio_going_.end() && --it->second <= 0) audio_going_.erase(it);
}

bool InFlight::audio_going(const std::string& id) {
  std::lock_guard l(m_);
  return audio_going_.contains(id);
}

void InFlight::add_stop_task(runtime::Task t) {
  std::lock_guard l(m_);
  std::erase_if(stop_tasks_, [](const runtime::Task& x) { return x.finished(); });
  stop_tasks_.push_back(std::move(t));
}

std::vector<runtime::Task> InFlight::stop_tasks() {
  std::lock_guard l(m_);
  return stop_tasks_;
}

void InFlight::note_start(const std::string& id, runtime::TimePoint at) {
  std::lock_guard l(m_);
  started_[id] = at;
}

std::optional<runtime::Duration> InFlight::take_elapsed(const std::string& id) {
  std::lock_guard l(m_);
  auto it = started_.find(id);
  if (it == started_.end()) return std::nullopt;
  const auto d = runtime::Clock::now() - it->second;
  // A second call for the same id gives none.
  started_.erase(it);
  return d;
}

std::shared_ptr<InFlight> in_flight(const core::AppHandle& app) {
  app->manage(std::make_shared<InFlight>());
  return app->try_state<InFlight>();
}

StartClaim::StartClaim(std::shared_ptr<InFlight> flight) : flight_(std::move(flight)), claim_(flight_->begin_start()) {}

// Emptying claim_ makes a repeated call, such as the destructor's after an explicit end, do
// nothing.
void StartClaim::end() { flight_->end_start(std::exchange(claim_, nullptr)); }

}  // namespace recorder
