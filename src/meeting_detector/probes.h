// The meeting probes: small blocking functions, each looking at one signal of the system and
// answering a plain finding. No probe fails: every failure is the negative finding. Each one is
// bounded in time (the PulseAudio and X queries by `ProbeConfig::query_timeout`), so a stalled
// server cannot stall detection.
//
// Linux layers: the microphone through PulseAudio (record streams of other processes on the
// default source), the camera as another process holding a video device open (/proc/*/fd), the
// process list, UDP sockets and their owners from /proc, the frontmost application and window
// titles through X11/EWMH. A browser's front-tab address has no facility on Linux: the advanced
// probe never has one, so its hits come from window titles only.
#pragma once

// The probes are blocking functions over a `ProbeConfig` (camera glob, X display, the limit of each
// PulseAudio or X conversation, the `/proc` folder); a pass (`detect_meeting_with_mode`) runs them
// on the blocking pool. No child program is started: processes, descriptors and UDP sockets are
// read from `/proc`, so names are never cut short, and every server conversation has a deadline.

#include "meeting_detector/meeting_info.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace meeting_detector {

struct ProbeConfig {
  // Glob of the camera devices.
  std::string camera_glob = "/dev/video*";
  // The X display to ask; empty for $DISPLAY.
  std::string display;
  // The limit of each PulseAudio or X conversation.
  std::chrono::milliseconds query_timeout{2000};
  // The folder of the process file system.
  std::string proc = "/proc";
  // How long a process's name is taken as read before it is read again (it changes only when the
  // process runs another program or renames itself).
  std::chrono::milliseconds name_refresh{30000};
};

// The configuration of the program's own passes.
const ProbeConfig& default_config();

// A record stream of another process (not this one) runs on the default input source.
bool is_audio_input_running(const ProbeConfig& c = default_config());
// Another process holds a device matching the camera glob open.
bool is_camera_in_use(const ProbeConfig& c = default_config());
// Display names of the meeting applications among the running processes, in table order.
std::vector<std::string> get_running_meeting_apps(const ProbeConfig& c = default_config());
// The meeting application (display name) or browser (its process name) behind the active window.
std::optional<std::string> is_meeting_app_frontmost(const ProbeConfig& c = default_config());
// The platform of the first UDP socket of a meeting application or browser on a media port.
std::optional<std::string> detect_meeting_network(const ProbeConfig& c = default_config());
// A meeting seen in the window titles of the Zoom or Teams client.
std::optional<AdvancedHit> detect_advanced(const ProbeConfig& c = default_config());
// Whether the window queries can be made: the X display answers.
bool check_automation_permission(const ProbeConfig& c = default_config());
// Whether the X display can be reached at all (X11 has no accessibility trust to ask for).
bool x_display_reachable(const ProbeConfig& c = default_config());
// Linux has no permission to grant for the window queries; logs that and returns.
void request_automation_permission();

}  // namespace meeting_detector
