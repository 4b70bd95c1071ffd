/*
 * Exposes the meeting detector to the page: it starts and stops the background loop, runs single
 * passes and reads or writes the detection settings. The shared state sits behind one asynchronous
 * mutex, which holds the loop's task, its running flag and the setting cells. Starting hands the
 * cells and a set of hooks to a spawned loop, and stopping clears the flag and aborts the task.
 * Settings are described once by a `Setting` value, from which a getter and a setter are
 * generated. The detection pass is a parameter of the table, used by both the loop and the manual
 * check.
 */
#include "commands/meeting/meeting_commands.h"

#include "core/log.h"
#include "core/settings.h"
#include "meeting_detector/loop.h"
#include "meeting_detector/pass.h"
#include "state/app_state.h"

namespace commands::meeting {

namespace md = meeting_detector;
using core::json;
using dispatch::Args;
using dispatch::Command;
using runtime::Awaitable;
using state::AppState;

namespace {

const auto& log() { return core::module_logger<"commands::meeting">(); }

// The handle is a reference held across a suspension, so the caller must keep it alive until the
// pass ends. The loop's hook does so with its local `a`, the manual check with its captured `app`.
Awaitable<md::MeetingInfo> real_pass(const core::AppHandle& app, md::DetectionMode mode) {
  co_return co_await md::detect_meeting_with_mode(app->runtime(), mode);
}

md::LoopCells cells_of(const AppState& s) {
  // Passed by position, so the order must follow LoopCells. Sensitivity and threshold have the
  // same type: swapping them would still compile.
  return {s.meeting_active,        s.auto_record_on_meeting, s.detection_mode,           s.detection_sensitivity,
          s.auto_record_threshold, s.auto_stop_enabled,      s.meeting_end_grace_period};
}

// The loop task holds the application weakly: the application owns the runtime that runs it.
md::LoopHooks hooks_for(const core::AppHandle& app, const PassFn& pass) {
  std::weak_ptr<core::App> weak = app;
  md::LoopHooks h;
  h.pass = [weak, pass](md::DetectionMode mode) -> Awaitable<md::MeetingInfo> {
    // The weak pointer becomes a strong one for the length of a pass, so the application cannot
    // vanish while the probes run. Once it is gone, the pass yields a default MeetingInfo.
    auto a = weak.lock();
    if (!a) co_return md::MeetingInfo{};
    co_return co_await pass(a, mode);
  };
  h.emit = [weak](const std::string& event, const json& payload) {
    // An event raised after the application has gone is dropped.
    if (auto a = weak.lock()) a->emit(event, payload);
  };
  return h;
}

dispatch::AsyncHandler start(PassFn pass) {
  // Three layers: `start` fixes the pass, the handler picks the state and the application from the
  // call, and the innermost coroutine does the work.
  return [pass](const Args& a) -> dispatch::AsyncBody {
    auto st = a.inject<state::StateMutex>("state");
    return [st, app = a.app(), pass]() -> Awaitable<json> {
      log()->info("[MeetingDetect] start_meeting_detection called");
      // Held until the task and its flag are both stored, so two simultaneous starts cannot spawn
      // two loops.
      auto g = co_await st->lock();
      // A task that has ended by itself does not count as running, so the command can replace it
      // with a new one. A second start during a live loop succeeds without doing anything.
      if (g->detection_task && !g->detection_task->finished()) {
        log()->info("[MeetingDetect] Already running");
        co_return nullptr;
      }
      // A fresh flag for this loop: an earlier loop keeps its own, already cleared by `stop`, and
      // is not revived by the new start.
      auto running = std::make_shared<std::atomic<bool>>(true);
      g->detection_task = runtime::spawn(app->executor(),
                                         md::run_detection_loop(running, cells_of(*g), hooks_for(app, pass)));
      g->detection_running = running;
      log()->info("[MeetingDetect] Meeting detection started");
      co_return nullptr;
    };
  };
}

dispatch::AsyncBody stop(const Args& a) {
  auto st = a.inject<state::StateMutex>("state");
  return [st]() -> Awaitable<json> {
    log()->info("[MeetingDetect] stop_meeting_detection called");
    auto g = co_await st->lock();
    // The flag tells the loop to finish, and the abort that follows covers a loop that is
    // suspended and would not look at it soon. With nothing running both steps are skipped and the
    // command still succeeds.
    if (g->detection_running) g->detection_running->store(false, std::memory_order_release);
    if (auto task = std::exchange(g->detection_task, std::nullopt)) task->abort();
    g->detection_running.reset();
    log()->info("[MeetingDetect] Meeting detection stopped");
    co_return nullptr;
  };
}

dispatch::AsyncHandler check_now(PassFn pass) {
  return [pass](const Args& a) -> dispatch::AsyncBody {
    auto st = a.inject<state::StateMutex>("state");
    return [st, app = a.app(), pass]() -> Awaitable<json> {
      auto g = co_await st->lock();
      // The mode is read and the guard given up before the pass, so other commands need not wait
      // for the state while the probes run.
      auto mode = g->detection_mode->get();
      g.release();
      auto verdict = co_await pass(app, mode);
      log()->info("[MeetingDetect] Manual check: {}", md::debug_form(verdict));
      co_return md::to_json(verdict);
    };
  };
}

dispatch::AsyncBody status(const Args& a) {
  auto st = a.inject<state::StateMutex>("state");
  return [st]() -> Awaitable<json> {
    auto g = co_await st->lock();
    co_return g->meeting_active->get();
  };
}

dispatch::AsyncBody check_automation(const Args& a) {
  return [app = a.app()]() -> Awaitable<json> {
    // The check runs on the blocking pool to keep a slow answer from holding up the executor.
    auto probe = [] { return md::check_automation_permission(); };
    co_return co_await app->runtime().spawn_blocking(std::move(probe));
  };
}

dispatch::AsyncBody request_automation(const Args&) {
  return []() -> Awaitable<json> {
    md::request_automation_permission();
    co_return nullptr;
  };
}

// A setting: its cell, its store key, and how its cell value reads as the page's and the store's
// JSON.
template <class T>
struct Setting {
  // A pointer to member, not a cell: the state can be reached only through the locked guard, so
  // the cell is looked up at each call with `(*g).*s.cell`.
  runtime::Shared<T> AppState::*cell;
  const char* key;
  // Used for the getter's answer and for the stored value alike, so both have the same form.
  json (*to_json)(const T&);
};

json plain_bool(const bool& b) { return b; }
json plain_u64(const std::uint64_t& v) { return v; }
json level_name(const md::ConfidenceLevel& l) { return md::stored_name(l); }
// Turns the mode into the page's switch: Advanced reads as true, Basic as false. `parse_mode` is
// the way back, and the two must stay in step.
json advanced(const md::DetectionMode& m) { return m == md::DetectionMode::Advanced; }

template <class T>
dispatch::AsyncHandler getter(Setting<T> s) {
  return [s](const Args& a) -> dispatch::AsyncBody {
    auto st = a.inject<state::StateMutex>("state");
    return [st, s]() -> Awaitable<json> {
      auto g = co_await st->lock();
      co_return s.to_json(((*g).*s.cell)->get());
    };
  };
}

// Logs the page's value, then writes the cell and the store under the state's mutex.
template <class T, class Arg>
dispatch::AsyncHandler setter(const char* name, const char* arg, Setting<T> s, T (*parse)(const Arg&)) {
  // `name`, `arg` and the setting's key are captured as bare pointers, so they must point to text
  // that outlives the table, as the string literals below do.
  return [=](const Args& a) -> dispatch::AsyncBody {
    auto value = a.get<Arg>(arg);
    auto st = a.inject<state::StateMutex>("state");
    return [=, app = a.app()]() -> Awaitable<json> {
      // Text from the page goes through `core::log_text` before it is logged, whereas booleans and
      // numbers are logged as they are.
      if constexpr (std::is_same_v<Arg, std::string>)
        log()->info("[MeetingDetect] {}: {}", name, core::log_text(value));
      else
        log()->info("[MeetingDetect] {}: {}", name, value);
      // Parsed before the lock is taken, so an exception from parsing would leave the cell and the
      // store unchanged.
      T parsed = parse(value);
      auto g = co_await st->lock();
      ((*g).*s.cell)->set(parsed);
      std::shared_ptr<core::settings::Store> store;
      try {
        // The state's own handle is preferred, and the command's application serves when the state
        // has none.
        store = g->app_handle ? g->app_handle->stores().open(core::settings::kSettingsFile)
                              : app->stores().open(core::settings::kSettingsFile);
      } catch (const std::exception& e) {
        // The prefix covers opening the store only; errors from writing or saving pass on with
        // their own text.
        throw core::Error(std::string("Failed to get settings store: ") + e.what());
      }
      // Stores the form of the parsed value, not what the page sent: `true` for the mode becomes
      // Advanced and is written back as `true`.
      store->set(s.key, s.to_json(parsed));
      store->save();
      co_return nullptr;
    };
  };
}

// The parser for settings whose argument already has the cell's type. It takes a reference to fit
// the `parse` pointer's signature.
template <class T>
T same(const T& v) {
  return v;
}
md::ConfidenceLevel parse_level(const std::string& text) { return md::confidence_level_from_str(text); }
md::DetectionMode parse_mode(const bool& enabled) {
  return enabled ? md::DetectionMode::Advanced : md::DetectionMode::Basic;
}

}  // namespace

dispatch::CommandTable meeting_commands(PassFn pass) {
  // Must come before the table is built, since `start` and `check_now` each keep a copy of `pass`;
  // an empty one would throw when called.
  if (!pass) pass = real_pass;
  // Each of these ties a cell to its store key. The key is the name in the settings file, so
  // changing it would leave the saved value behind.
  const Setting<md::DetectionMode> mode{&AppState::detection_mode, "advanced_detection", advanced};
  const Setting<md::ConfidenceLevel> sensitivity{&AppState::detection_sensitivity, "detection_sensitivity",
                                                 level_name};
  const Setting<md::ConfidenceLevel> threshold{&AppState::auto_record_threshold, "auto_record_threshold", level_name};
  const Setting<bool> auto_record{&AppState::auto_record_on_meeting, "auto_record_on_meeting", plain_bool};
  const Setting<bool> auto_stop{&AppState::auto_stop_enabled, "auto_stop_enabled", plain_bool};
  const Setting<std::uint64_t> grace{&AppState::meeting_end_grace_period, "meeting_end_grace_period", plain_u64};
  return {
      Command::async("start_meeting_detection", start(pass)),
      Command::async("stop_meeting_detection", stop),
      Command::async("check_meeting_now", check_now(pass)),
      Command::async("get_meeting_detection_status", status),
      Command::async("check_automation_access", check_automation),
      Command::async("request_automation_access", request_automation),
      Command::async("get_advanced_detection", getter(mode)),
      Command::async("set_advanced_detection", setter("set_advanced_detection", "enabled", mode, parse_mode)),
      Command::async("get_detection_sensitivity", getter(sensitivity)),
      Command::async("set_detection_sensitivity",
                     setter("set_detection_sensitivity", "level", sensitivity, parse_level)),
      Command::async("get_auto_record_threshold", getter(threshold)),
      Command::async("set_auto_record_threshold",
                     setter("set_auto_record_threshold", "level", threshold, parse_level)),
      Command::async("get_auto_record_on_meeting", getter(auto_record)),
      Command::async("set_auto_record_on_meeting",
                     setter("set_auto_record_on_meeting", "enabled", auto_record, same<bool>)),
      Command::async("get_auto_stop_enabled", getter(auto_stop)),
      Command::async("set_auto_stop_enabled", setter("set_auto_stop_enabled", "enabled", auto_stop, same<bool>)),
      Command::async("get_meeting_end_grace_period", getter(grace)),
      Command::async("set_meeting_end_grace_period",
                     setter("set_meeting_end_grace_period", "seconds", grace, same<std::uint64_t>)),
  };
}

}  // namespace commands::meeting
