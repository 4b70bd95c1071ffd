// The verdict of one detection pass, the findings it is fused from and the fusion itself.
#pragma once

#include "core/json.h"
#include "state/detection_levels.h"

#include <optional>
#include <string>
#include <vector>

namespace meeting_detector {

// The levels and modes are stored with the state; detection names them as its own.
using state::confidence_level_from_str;
using state::ConfidenceLevel;
using state::DetectionMode;
using state::log_name;
using state::meets;
using state::stored_name;
using state::threshold;

struct MeetingInfo {
  bool is_active = false;
  std::optional<std::string> app_name;
  float confidence = 0.0f;
  std::optional<std::string> meeting_url;
  std::optional<std::string> detection_method;
  bool operator==(const MeetingInfo&) const = default;
};

// {"is_active", "app_name", "confidence", "meeting_url", "detection_method"} in this order; absent
// texts are null, the confidence in the shortest form that reads back to the same float.
core::json to_json(const MeetingInfo& m);

// MeetingInfo { is_active: true, app_name: Some("Zoom"), ... } for log lines; the address is
// written without its query and fragment.
std::string debug_form(const MeetingInfo& m);

// A 32-bit value in its shortest round-trip decimal form ("0.95", "0.3", "0").
std::string shortest(float v);

// The hit of the advanced probe.
struct AdvancedHit {
  std::string app_name;
  std::optional<std::string> meeting_url;
  std::string detection_method;  // "browser_url" or "window_title"
};

// What the five basic probes found.
struct Findings {
  bool mic = false;
  bool camera = false;
  std::vector<std::string> apps;
  std::optional<std::string> frontmost;
  std::optional<std::string> network;
};

// The verdict of the fusion table.
MeetingInfo fuse(const Findings& f);
// The verdict of an advanced hit, its confidence from the microphone and camera findings.
MeetingInfo from_hit(const AdvancedHit& hit, bool mic, bool camera);

}  // namespace meeting_detector
