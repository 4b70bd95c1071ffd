#include "audio/routes/watchers.h"

#include "audio/capture/wake.h"
#include "audio/device_heuristics/device_heuristics.h"
#include "core/log.h"

namespace audio::routes {

namespace {
// Logs under the recording session's name, like the rest of the recording's audio path.
const auto& log() { return core::module_logger<"audio::fsm">(); }
}  // namespace

// The watchers outlive the teardown by up to one period; they keep only a weak reference to the
// application so that they never are the last owner of its runtime, on one of its own threads.
namespace {
void emit(const std::weak_ptr<core::App>& app, const char* name, core::json payload) {
  if (auto a = app.lock()) a->emit(name, payload);
}
}  // namespace

runtime::Awaitable<void> speaker_watcher(core::AppHandle app_handle, blocks::Flag is_recording,
                                         blocks::Flag shutting_down, runtime::Duration period) {
  std::weak_ptr<core::App> app = app_handle;
  app_handle.reset();
  auto last = device_heuristics::default_output_uid();
  for (;;) {
    if (!is_recording->load()) co_return;
    if (shutting_down->load()) {
      log()->info("[FSM] Speaker watcher detected shutdown, exiting");
      co_return;
    }
    auto now = device_heuristics::default_output_uid();
    if (now != last) {
      emit(app, "system-output-changed", core::json{{"from", last}, {"to", now}});
      last = now;
    }
    co_await runtime::sleep_for(period);
  }
}

runtime::Awaitable<void> mic_route_watcher(core::AppHandle app_handle, blocks::Flag is_recording,
                                           blocks::Flag shutting_down, runtime::Duration period) {
  std::weak_ptr<core::App> app = app_handle;
  app_handle.reset();
  auto last = device_heuristics::default_input_uid();
  for (;;) {
    if (!is_recording->load() || shutting_down->load()) co_return;
    auto now = device_heuristics::default_input_uid();
    if (now != last) {
      log()->info("[AUDIO] Input route changed ({} → {}), scheduling mic restart", last, now);
      emit(app, "microphone-device-changed", core::json{{"from", last}, {"to", now}});
      capture::REQUEST_REINIT_MIC.store(true);
      capture::wake_capture();
      last = now;
    }
    co_await runtime::sleep_for(period);
  }
}

}  // namespace audio::routes
