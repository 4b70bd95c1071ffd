#include "meeting_detector/loop.h"

#include "core/log.h"

#include <optional>

namespace meeting_detector {

namespace {

const auto& commands_log() { return core::module_logger<"commands::meeting">(); }

// The state of one loop, fresh for every start.
struct Meeting {
  bool in_meeting = false;
  bool auto_met_before = false;
  std::optional<runtime::TimePoint> grace_start;
};

struct Settings {
  DetectionMode mode;
  ConfidenceLevel sensitivity;
  ConfidenceLevel auto_level;
  bool auto_stop;
  std::uint64_t grace;
};

class Pass {
 public:
  Pass(const LoopCells& cells, const LoopHooks& hooks, Meeting& m) : cells_(cells), hooks_(hooks), m_(m) {}

  void decide(const MeetingInfo& v, const Settings& s) {
    const float c = v.confidence;
    const bool meets_auto = meets(c, s.auto_level);
    bool now_in_meeting;
    if (!m_.in_meeting) {
      now_in_meeting = v.is_active && meets(c, s.sensitivity);
      if (now_in_meeting) start(v, s, meets_auto);
    } else if (v.is_active && c >= kEndThreshold) {
      now_in_meeting = true;
      if (meets_auto && !m_.auto_met_before) {
        commands_log()->info("[MeetingDetect] Confidence upgraded ({}) - now meets auto-record threshold ({})", shortest(c),
                    log_name(s.auto_level));
        if (cells_.auto_record_on_meeting->get()) {
          commands_log()->info("[MeetingDetect] Auto-starting recording after confidence upgrade");
          emit("auto-start-recording");
        }
      } else if (m_.grace_start) {
        commands_log()->info("[MeetingDetect] Confidence recovered during grace period ({}), meeting continues", shortest(c));
        m_.grace_start.reset();
      }
    } else {
      if (!m_.grace_start) {
        m_.grace_start = hooks_.now();
        commands_log()->info("[MeetingDetect] Confidence dropped below end threshold ({} < {}), starting {}s grace period",
                    shortest(c), shortest(kEndThreshold), s.grace);
      }
      auto e = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(hooks_.now() - *m_.grace_start).count());
      if (e < s.grace) {
        commands_log()->debug("[MeetingDetect] Grace period: {}s / {}s (confidence: {})", e, s.grace, shortest(c));
        return;
      }
      end(c, e, s);
      now_in_meeting = false;
    }
    m_.in_meeting = now_in_meeting;
    m_.auto_met_before = meets_auto;
  }

 private:
  void emit(const std::string& event, const core::json& payload = nullptr) {
    try {
      hooks_.emit(event, payload);
    } catch (const std::exception& e) {
      commands_log()->debug("[MeetingDetect] Failed to send {}: {}", event, e.what());
    }
  }

  void start(const MeetingInfo& v, const Settings& s, bool meets_auto) {
    commands_log()->info("[MeetingDetect] Meeting detected: {} (confidence: {}, method: {}, sensitivity: {})",
                core::some_or_none(v.app_name), shortest(v.confidence), core::some_or_none(v.detection_method),
                log_name(s.sensitivity));
    cells_.meeting_active->set(true);
    emit("meeting-detected", to_json(v));
    emit("meeting-auto-show");
    const bool auto_record = cells_.auto_record_on_meeting->get();
    if (auto_record && meets_auto) {
      commands_log()->info("[MeetingDetect] Confidence ({}) meets auto-record threshold ({}) - auto-starting recording",
                  shortest(v.confidence), log_name(s.auto_level));
      emit("auto-start-recording");
    } else if (!auto_record) {
      commands_log()->info("[MeetingDetect] Auto-record is off (confidence: {}) - showing recording suggestion",
                  shortest(v.confidence));
      emit("meeting-suggest-recording", to_json(v));
    } else {
      commands_log()->info("[MeetingDetect] Confidence ({}) below auto-record threshold ({}) - showing recording suggestion",
                  shortest(v.confidence), log_name(s.auto_level));
      emit("meeting-suggest-recording", to_json(v));
    }
  }

  void end(float c, std::uint64_t elapsed, const Settings& s) {
    commands_log()->info("[MeetingDetect] Meeting ended after {}s grace period (confidence: {})", elapsed, shortest(c));
    cells_.meeting_active->set(false);
    emit("meeting-ended");
    m_.grace_start.reset();
    if (s.auto_stop) {
      commands_log()->info("[MeetingDetect] Auto-stopping recording (auto-stop enabled)");
      emit("auto-stop-recording");
    } else {
      commands_log()->info("[MeetingDetect] Auto-stop disabled, recording will continue");
    }
    emit("meeting-auto-hide");
  }

  const LoopCells& cells_;
  const LoopHooks& hooks_;
  Meeting& m_;
};

}  // namespace

runtime::Awaitable<void> run_detection_loop(std::shared_ptr<std::atomic<bool>> running, LoopCells cells,
                                            LoopHooks hooks) {
  Meeting meeting;
  for (;;) {
    if (!running->load(std::memory_order_acquire)) {
      commands_log()->info("[MeetingDetect] Detection loop stopped");
      co_return;
    }
    Settings s{cells.detection_mode->get(), cells.detection_sensitivity->get(), cells.auto_record_threshold->get(),
               cells.auto_stop_enabled->get(), cells.meeting_end_grace_period->get()};
    auto op = hooks.pass(s.mode);
    auto verdict = co_await std::move(op);
    Pass(cells, hooks, meeting).decide(verdict, s);
    if (hooks.pause) {
      auto wait = hooks.pause();
      co_await std::move(wait);
    } else {
      co_await runtime::sleep_for(kPassPause);
    }
  }
}

}  // namespace meeting_detector
