#include "meeting_detector/pass.h"
#include "meeting_detector/log.h"

#include "core/log.h"

#include <fmt/ranges.h>

namespace meeting_detector {

MeetingInfo detect_meeting(DetectionMode mode, const ProbeConfig& c) {
  log()->debug("[MeetingDetect] Starting detection (mode: {})", log_name(mode));
  Findings f;
  f.mic = is_audio_input_running(c);
  f.camera = is_camera_in_use(c);
  f.apps = get_running_meeting_apps(c);
  f.frontmost = is_meeting_app_frontmost(c);
  f.network = detect_meeting_network(c);
  if (log()->should_log(spdlog::level::debug)) {
    std::vector<std::string> apps;
    for (const auto& a : f.apps) apps.push_back("\"" + core::log_text(a) + "\"");
    log()->debug("[MeetingDetect] mic={} cam={} apps=[{}] frontmost={}", f.mic, f.camera, fmt::join(apps, ", "),
                 core::some_or_none(f.frontmost));
  }
  if (mode == DetectionMode::Advanced) {
    if (!check_automation_permission(c))
      log()->warn("[MeetingDetect] Advanced mode enabled but Automation permission not granted");
    else if (auto hit = detect_advanced(c))
      return from_hit(*hit, f.mic, f.camera);
  }
  return fuse(f);
}

runtime::Awaitable<MeetingInfo> detect_meeting_with_mode(runtime::Runtime& rt, DetectionMode mode, ProbeConfig c) {
  auto pass = [mode, c = std::move(c)] { return detect_meeting(mode, c); };
  co_return co_await rt.spawn_blocking(std::move(pass));
}

}  // namespace meeting_detector
